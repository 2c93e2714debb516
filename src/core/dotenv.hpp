// The .env reader: NAME=value lines merged into the process environment, where a
// variable that is already set (even to "") keeps its value.
//
// Format: blank lines and lines starting with # are skipped; an optional leading
// "export "; single-quoted values are literal; double-quoted values know \n \r \t
// \" \\ \$ and may span lines; unquoted values lose a " #comment" tail and their
// surrounding blanks. No ${VAR} expansion: a "$" in a key stays a "$".
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tw {

using DotEnvEntries = std::vector<std::pair<std::string, std::string>>;

// Entries in file order (duplicates kept); a malformed line is an error naming its
// line number, never its content.
Result<DotEnvEntries> ParseDotEnv(std::string_view text);

// Reads and parses path, then sets each unset variable (a name repeated in the file
// takes its last value). Nothing is set when the file cannot be read or parsed.
// Start-up only: setenv is not safe while other threads read the environment.
Status LoadDotEnv(const std::string& path);

}  // namespace tw
