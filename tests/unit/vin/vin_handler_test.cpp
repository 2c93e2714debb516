// The decode endpoint: statuses and texts, the flat record, and the NHTSA
// fallback through a fake outbound client.
#include "vin/vin_handler.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/worker_pool.hpp"
#include "net/http_client.hpp"
#include "support/scripted_client.hpp"
#include "vin/vin_flat.hpp"
#include "vin/vin_service.hpp"
#include "vin/vin_test_util.hpp"

namespace tw::vin {
namespace {

using testing::FixturePath;
using testing::kBareVin;
using testing::kFullVin;
using testing::OpenService;
using testing::WithCheckDigit;

using FakeClient = support::ScriptedClient;

net::OutResponse answer(int status, std::string body) {
  net::OutResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Count says 4 though nine rows follow, and the ninth, the fuel type, is still expected in the
// merged record, so the rows are read without regard to Count. The null, "Not Applicable" and "0"
// values stand for gaps that must not be copied.
const char* kWebBody = R"({"Count":4,"Results":[
  {"Variable":"Make","Value":"WEBMAKE","ValueId":"1"},
  {"Variable":"Model","Value":"Webster"},
  {"Variable":"Model Year","Value":"2016"},
  {"Variable":"Trim","Value":null},
  {"Variable":"Series","Value":"Sport"},
  {"Variable":"Body Class","Value":"Not Applicable"},
  {"Variable":"Engine Number of Cylinders","Value":"6"},
  {"Variable":"Drive Type","Value":"0"},
  {"Variable":"Fuel Type - Primary","Value":"Diesel"}
]})";

// A VIN of the fixture whose local result has neither trim nor body class.
const std::string kSparseVin = WithCheckDigit("BUTAAAAA0M1111111", false);

// Runs the one-VIN endpoint with a new handler per call, while service, client and signal are
// shared. Requests therefore add up in `client` over a test, and counts and indexes refer to the
// calls made so far.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    svc = OpenService(FixturePath());
    ::testing::internal::GetCapturedStderr();
  }

  // `fallback` and `withClient` switch the web lookup off in two separate ways, by option and by a
  // null client, so each can be tested alone.
  http::Reply call(const std::string& vin, std::optional<std::string> year = std::nullopt, bool fallback = true,
                   bool withClient = true) {
    VinHandlerOptions opt;
    opt.nhtsaFallbackEnabled = fallback;
    // The closing slash is deliberate input: the request address checked below must still have a
    // single slash before the VIN.
    opt.nhtsaBaseUrl = "http://127.0.0.1:9/api/vehicles/decodevin/";
    VinHandler h(svc, pool, withClient ? &client : nullptr, opt);
    asio::io_context io;
    http::Reply out;
    http::Facts none;
    // The coroutine works on `h` and `none`, locals of this method; they stay valid because
    // io.run() does not return before it has finished.
    asio::co_spawn(io, h.Decode({vin, std::move(year)}, none, cancel),
                   [&](std::exception_ptr e, Result<http::Reply> r) {
                     if (e) std::rethrow_exception(e);
                     out = r ? std::move(*r) : http::ErrorAnswer(r.error());
                   });
    io.run();
    return out;
  }

  static nlohmann::ordered_json body(const http::Reply& r) { return nlohmann::ordered_json::parse(r.body); }

  std::shared_ptr<VinService> svc;
  WorkerPool pool{1};
  FakeClient client;
  std::shared_ptr<net::CancelSignal> cancel = std::make_shared<net::CancelSignal>();
};

TEST_F(HandlerTest, FailuresAre400WithTheDecodeText) {
  std::string nonAscii = "\xC3\xA9" "TABCDE0G1998456";  // 17 bytes
  // The cases follow the order of the checks: length, then WMI, then model year. The one with
  // "%2F" is 21 characters as it stands but would be 17 if unescaped, so it shows that the handler
  // does not unescape. The length 60 counts the six NUL bytes in the expected text: 21 + 3 + 11 +
  // 3 + 22.
  struct Case {
    std::string vin;
    std::string error;
  } cases[] = {
      {"", "VIN must be 17 characters"},
      {std::string(1 << 20, '7'), "VIN must be 17 characters"},
      {"1HG%2F%2F82633A004352", "VIN must be 17 characters"},
      {std::string("TSTABCDE0G19\0\0\0\0", 16), "VIN must be 17 characters"},
      {std::string("\0\0\0ABCDE0G1998456", 17),
       std::string("failed to lookup WMI \0\0\0: WMI code \0\0\0 not found in database", 60)},
      {nonAscii, "failed to lookup WMI \xC3\xA9T: WMI code \xC3\xA9T not found in database"},
      {"ABCABCDE0G1998456", "failed to lookup WMI ABC: WMI code ABC not found in database"},
      {WithCheckDigit("TSTABCDE0Z1998456"), "unable to determine model year"},
  };
  for (const auto& c : cases) {
    auto r = call(c.vin);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    if (r.status == 400) {
      EXPECT_EQ(body(r)["error"].get<std::string>(), c.error);
    }
  }
  // 1800 is a valid number and is used as the year, unlike the unparsable "abc" in the next test;
  // the decode then finds nothing for it.
  auto r = call(kFullVin, "1800");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"no decoding results"})");
  // The fallback was on for these calls, so this shows that a failed decode is answered without
  // asking the web.
  EXPECT_TRUE(client.requests.empty());

  // Characters a VIN cannot hold do not fail the decode by themselves.
  auto nul = call(std::string("TSTABCDE0G19\0\0\0\0\0", 17));
  EXPECT_EQ(nul.status, 200);
  EXPECT_EQ(body(nul)["vin"], std::string("TSTABCDE0G19\0\0\0\0\0", 17));
}

TEST_F(HandlerTest, FlatRecord) {
  std::string lower = kFullVin;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  auto r = call(lower, "abc");  // not a number: ignored
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, which pins the key order as well. "vin" repeats the lower-case input
  // although the decode matched it as upper case, and the year comes from the VIN itself because
  // "abc" was ignored.
  EXPECT_EQ(r.body,
            R"({"vin":")" + lower +
                R"(","year":2016,"make":"TESTMAKE","model":"Roadster","trim":"Trim2016","bodyClass":"Coupe",)"
                R"("fuelType":"Gasoline","engineCylinders":4,"driveType":"FWD","transmission":"Manual",)"
                R"("manufacturer":"Test Motors","errorCode":"0","errorText":"0 - VIN decoded clean. Check Digit )"
                R"((9th position) is correct","source":"local"})");
  EXPECT_TRUE(client.requests.empty());  // not sparse

  EXPECT_EQ(body(call(kFullVin, "2018"))["year"], 2018);
  EXPECT_EQ(body(call(kFullVin, ""))["year"], 2016);  // empty: no year
}

TEST_F(HandlerTest, FlattenRules) {
  // A response without results flattens to a local record with no year; it is not an error at this
  // level.
  VinDecodeResponse none;
  auto f = flattenVinResponse("v", none);
  EXPECT_EQ(f.Source, "local");
  EXPECT_FALSE(f.Year);
  // Numbers must be whole positive integers: "0", "-4", "2016.0" and "6 " with its blank give no
  // value, while a leading plus is accepted. Trim2 is used when Trim is blank, so " " yields "Trim
  // Two".
  struct Case {
    std::string year, cylinders, trim, trim2;
    std::optional<int64_t> wantYear, wantCyl;
    std::string wantTrim;
  } cases[] = {
      {"2016", "6", "LX", "Other", 2016, 6, "LX"},
      {"0", "-4", " ", "Trim Two", std::nullopt, std::nullopt, "Trim Two"},
      {"2016.0", "6 ", "", " ", std::nullopt, std::nullopt, ""},
      {"+2016", "abc", "", "", 2016, std::nullopt, ""},
  };
  // The values of a result are matched to these names by position, so the vector built in the loop
  // must keep the order cylinders, year, trim, trim2, which is not the order of the struct.
  auto keys = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"EngineCylinders", "ModelYear", "Trim", "Trim2"});
  for (const auto& c : cases) {
    VinDecodeResponse resp;
    resp.Results.emplace_back(keys, std::vector<std::string>{c.cylinders, c.year, c.trim, c.trim2});
    auto r = flattenVinResponse("v", resp);
    EXPECT_EQ(r.Year, c.wantYear) << c.year;
    EXPECT_EQ(r.EngineCylinders, c.wantCyl) << c.cylinders;
    EXPECT_EQ(r.Trim, c.wantTrim);
  }
}

TEST_F(HandlerTest, FallbackFillsASparseResult) {
  client.answers.push_back(answer(200, kWebBody));
  auto r = call(kSparseVin);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(client.requests.size(), 1u);
  const auto& req = client.requests[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "http://127.0.0.1:9/api/vehicles/decodevin/" + kSparseVin + "?format=json");
  EXPECT_EQ(req.timeout, std::chrono::seconds(5));
  // The request's own signal is handed on to the web call, so the client going away can end that
  // call too.
  EXPECT_EQ(req.cancel, cancel);

  auto j = body(r);
  EXPECT_EQ(j["make"], "OTHERMAKE");        // local values stay
  EXPECT_EQ(j["model"], "Hauler Classic");
  EXPECT_EQ(j["year"], 2021);
  EXPECT_EQ(j["trim"], "Sport");            // gaps are filled; no trim: the series
  EXPECT_EQ(j["bodyClass"], "");            // "Not Applicable" is dropped
  EXPECT_EQ(j["engineCylinders"], 6);
  EXPECT_EQ(j["driveType"], "AWD");         // local default; the web's "0" is dropped anyway
  EXPECT_EQ(j["fuelType"], "Diesel");
  EXPECT_EQ(j["manufacturer"], "Test Motors");
  EXPECT_EQ(j["source"], "merged");

  // Without make and model locally the answer is the web's.
  client.answers.push_back(answer(200, kWebBody));
  auto bare = body(call(kBareVin));
  EXPECT_EQ(bare["make"], "WEBMAKE");
  EXPECT_EQ(bare["model"], "Webster");
  EXPECT_EQ(bare["year"], 2016);
  // The web rows hold no error code, so this is the local decode's: even an answer marked "nhtsa"
  // keeps the local check results.
  EXPECT_EQ(bare["errorCode"], "7");
  EXPECT_EQ(bare["source"], "nhtsa");
}

TEST_F(HandlerTest, FallbackFailuresKeepTheLocalResult) {
  // The record with the fallback off is the baseline that each failure below must reproduce in
  // full, "source" included.
  auto local = body(call(kSparseVin, std::nullopt, false));
  EXPECT_EQ(local["source"], "local");
  EXPECT_TRUE(client.requests.empty());  // fallback off
  EXPECT_EQ(body(call(kSparseVin, std::nullopt, true, false)), local);  // no client
  EXPECT_TRUE(client.requests.empty());

  // Covers a transport error, 5xx statuses, bodies that are not JSON, "Results" or values of the
  // wrong type, and results with nothing usable. The 503 carries a perfectly good body, so a 5xx
  // status alone is enough to discard the answer.
  std::vector<Result<net::OutResponse>> failures = {
      Fail(Error(net::ErrDeadlineExceeded)),
      answer(503, kWebBody),
      answer(500, "oops"),
      answer(200, "{not json"),
      answer(404, "<html>not found</html>"),
      answer(200, R"({"Results":"nope"})"),
      answer(200, R"({"Results":[{"Variable":"Model","Value":7}]})"),
      answer(200, R"({"Results":[]})"),
      answer(200, R"({"Results":[{"Variable":"Model","Value":"   "}]})"),
  };
  for (auto& f : failures) {
    client.answers.push_back(f);
    auto r = call(kSparseVin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), local) << (f ? f->body : f.error().text());
  }
  // One request per failure: the handler does not try again.
  EXPECT_EQ(client.requests.size(), failures.size());

  // A 4xx whose body holds results is merged normally.
  client.answers.push_back(answer(404, R"({"Results":[{"Variable":"Body Class","Value":"Wagon"}]})"));
  // Checked first because the merge fills gaps only; with a local body class the "Wagon" below
  // would prove nothing.
  ASSERT_EQ(local["bodyClass"], "");
  auto j = body(call(kSparseVin));
  EXPECT_EQ(j["bodyClass"], "Wagon");
  EXPECT_EQ(j["source"], "merged");
}

// MergeNHTSA fills the record in place and returns the source to report. That is "nhtsa" when make
// and model were both blank before the merge, "merged" when there was local data to keep, and
// "local" when the web data changed nothing.
TEST(VinFallback, Merge) {
  VinFlatResult bare;
  bare.Source = "local";
  EXPECT_EQ(MergeNHTSA(bare, {{"Make", "A"}, {"Model", "B"}}), "nhtsa");
  EXPECT_EQ(bare.Make, "A");

  VinFlatResult withMake;
  withMake.Source = "local";
  withMake.Make = "Local";
  EXPECT_EQ(MergeNHTSA(withMake, {{"Make", "Web"}, {"Trim", "T"}}), "merged");
  EXPECT_EQ(withMake.Make, "Local");
  EXPECT_EQ(withMake.Trim, "T");

  VinFlatResult nothing;
  nothing.Source = "local";
  nothing.Year = 2001;
  // The year is already set and "x" is not a number, so nothing is taken over and the source stays
  // "local" even without a make or model.
  EXPECT_EQ(MergeNHTSA(nothing, {{"Model Year", "2016"}, {"Engine Number of Cylinders", "x"}}), "local");
  EXPECT_EQ(nothing.Year, 2001);

  VinFlatResult numbers;
  numbers.Source = "local";
  numbers.Make = "M";
  // The web's year is read from its leading digits, so "2016 (est.)" gives 2016;
  // flattenVinResponse is stricter and refuses "2016.0".
  EXPECT_EQ(MergeNHTSA(numbers, {{"Model Year", "2016 (est.)"}, {"Engine Number of Cylinders", "0"}}), "merged");
  EXPECT_EQ(numbers.Year, 2016);
  EXPECT_FALSE(numbers.EngineCylinders);

  VinFlatResult trimOnly;
  trimOnly.Trim = "LX";
  // A trim alone keeps a record from being sparse, even with the other fields empty; below, values
  // of mere whitespace count as blank.
  EXPECT_FALSE(IsSparse(trimOnly));
  VinFlatResult blank;
  blank.Trim = " ";
  blank.BodyClass = "\t";
  EXPECT_TRUE(IsSparse(blank));
}

TEST(VinFallback, ParseAndUrl) {
  // When a variable is repeated the last value wins, so "B" replaces "A". Rows without a usable
  // value and the null row are skipped without failing the parse.
  auto d = parseNhtsaBody(R"({"Results":[{"Variable":"Make","Value":"A"},{"Variable":"Make","Value":"B"},)"
                          R"({"Variable":"Trim","Value":"Not Applicable"},{"Variable":"X","Value":null},null]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (NhtsaData{{"Make", "B"}}));
  // A body of null is a valid answer with no data, whereas an array at the top level is a failure.
  EXPECT_TRUE(parseNhtsaBody("null")->empty());
  EXPECT_FALSE(parseNhtsaBody("[]"));

  // Escaping "/", "?" and "#" keeps the VIN a single path segment; left raw, they would cut the
  // path or start a query or fragment.
  EXPECT_EQ(nhtsaDecodeUrl("https://vpic.nhtsa.dot.gov/api/vehicles/decodevin", "1HG/M?x#y z"),
            "https://vpic.nhtsa.dot.gov/api/vehicles/decodevin/1HG%2FM%3Fx%23y%20z?format=json");
  // Both closing slashes of the base fold into one. The explicit length 5 carries the NUL into the
  // address, where it appears as %00.
  EXPECT_EQ(nhtsaDecodeUrl("http://h:1/api/vehicles/decodevin//", std::string("a\0;,b", 5)),
            "http://h:1/api/vehicles/decodevin/a%00%3B%2Cb?format=json");
}

}  // namespace
}  // namespace tw::vin
