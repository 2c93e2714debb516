// Databases for the VIN tests: the hand-made fixture, ad-hoc ones built from
// SQL text, and the real vPIC file unpacked once into a cache folder.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vin/vin_service.hpp"

namespace tw::vin::testing {

// A new database file holding what the SQL creates.
std::string BuildDatabase(std::string_view sql);
// The fixture of tests/fixtures/vin/fixture.sql, built once per process.
const std::string& FixturePath();
// data/vpic.sqlite.gz unpacked (kept between runs, keyed by the archive's size and time).
const std::string& RealPath();
// tests/fixtures/vin/real_vins.txt
std::vector<std::string> RealVins();

std::shared_ptr<VinService> OpenService(const std::string& path, bool cached = true);

// The VIN with its check digit (position 9) set.
std::string WithCheckDigit(std::string vin, bool lightVehicle = true);

// VINs of the fixture: one whose local result is empty (its WMI row has the id 0),
// and one with trim and body class.
inline const std::string kBareVin = WithCheckDigit("ZROABCDE0G1998456");
inline const std::string kFullVin = WithCheckDigit("TSTABCDE0G1998456");

}  // namespace tw::vin::testing
