// The batch decode: item by item what the one-VIN route answers, its body's
// refusals, the client going away, and the web fallback through the batch
// operation of a fake outbound client.
#include "vin/vin_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/worker_pool.hpp"
#include "http/body.hpp"
#include "support/scripted_client.hpp"
#include "vin/vin_handler.hpp"
#include "vin/vin_service.hpp"
#include "vin/vin_test_util.hpp"

namespace tw::vin {
namespace {

using testing::FixturePath;
using testing::kBareVin;
using testing::kFullVin;
using testing::OpenService;
using testing::WithCheckDigit;

// The batch body's items as the route's declaration decodes them, with at most
// `max` items.
Result<std::vector<VinBatchItem>> decodeVinBatchBody(std::string_view body, std::size_t max) {
  // The declaration supplies its other limits from a default Config and just the item limit is
  // replaced, so a test can set a limit of 2 and reach it with a short body.
  const auto& declared = http::InputOf<VinBatchRequest>();
  http::InputLimits limits = declared.Limits(Config{});
  limits.items = {max};
  auto in = declared.Decode(body, limits);
  if (!in) return Fail(in.error());
  return std::move(in->Vins);
}


// The cast to unsigned char matters for bytes above 0x7F: passing a negative char to std::tolower
// is undefined.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A VIN of the fixture whose local result is thin; n picks the serial.
std::string sparseVin(int n) { return WithCheckDigit(fmt::format("BUTAAAAA0M1111{:03}", n), false); }

// Drives one coroutine to its end on a private io_context and hands back its value. io.run()
// returns once the task has completed, so `out` is set by then; an exception from the task is
// rethrown in the completion handler and leaves through io.run(), before the optional is
// dereferenced.
template <class T>
T run(Task<T> t) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

// Shared setting for the batch tests: single() asks the one-VIN route and batch() the batch route,
// over the same service, pool, client and signal, so their answers can be compared. Handlers get
// the address of `client`; as a fixture member it outlives the handlers made in a test body.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    // Stderr is captured around the open and the text thrown away, which keeps whatever the open
    // prints out of the test log.
    svc = OpenService(FixturePath());
    ::testing::internal::GetCapturedStderr();
  }

  VinHandler handler(bool fallback) {
    VinHandlerOptions opt;
    opt.nhtsaFallbackEnabled = fallback;
    // The extra "/prefix" lets the fallback test see that the path before the last segment
    // survives when the batch address is derived from this one.
    opt.nhtsaBaseUrl = "http://127.0.0.1:9/prefix/api/vehicles/decodevin";
    return VinHandler(svc, pool, &client, opt);
  }

  // What GET /v1/vin/decode/:vin answers, body bytes (an error as {"vin","error"}).
  std::string single(const VinHandler& h, const VinBatchItem& item) {
    // The one-VIN route takes its year as query text, the batch item as a number, hence the
    // conversion.
    std::optional<std::string> year;
    if (item.year) year = std::to_string(*item.year);
    http::Facts none;
    auto r = run(h.Decode({item.vin, year}, none, cancel));
    http::Reply rep = r ? std::move(*r) : http::ErrorAnswer(r.error());
    // A good answer is returned as raw bytes, so comparisons also cover key order and escaping. A
    // refusal body holds just "error", so the batch form is rebuilt below with "vin" put in first.
    if (rep.status == 200) return rep.body;
    EXPECT_EQ(rep.status, 400);
    OJson e = OJson::object();
    e["vin"] = item.vin;
    e["error"] = Json::parse(rep.body)["error"];
    return WriteJson(e);
  }

  // A failure of the whole batch is turned into its HTTP answer too, so tests look at one status
  // whichever way the call ended.
  http::Reply batch(const VinHandler& h, std::vector<VinBatchItem> items) {
    http::Facts none;
    auto r = run(h.DecodeBatch({std::move(items)}, none, cancel));
    return r ? std::move(*r) : http::ErrorAnswer(r.error());
  }

  std::shared_ptr<VinService> svc;
  WorkerPool pool{2};
  support::ScriptedClient client;
  // GoogleTest builds a new fixture object for each test, so a signal emitted in one test does not
  // reach the next.
  std::shared_ptr<net::CancelSignal> cancel = std::make_shared<net::CancelSignal>();
};

TEST_F(BatchTest, EqualsTheOneVinRouteItemByItem) {
  // Two bytes for the accented letter and 15 ASCII characters make 17 bytes, so this passes the
  // length check and fails later, at the WMI lookup.
  std::string nonAscii = "\xC3\xA9" "TABCDE0G1998456";
  std::vector<VinBatchItem> items = {
      {kFullVin, {}},
      {"", {}},                                          // VIN must be 17 characters
      {"1HG", {}},
      {"ABCABCDE0G1998456", {}},                         // unknown WMI
      {nonAscii, {}},                                    // unknown WMI, not ASCII
      {WithCheckDigit("TSTABCDE0Z1998456"), {}},         // no model year
      {kFullVin, 1800},                                  // no decoding results
      {lower(kFullVin), {}},                             // lower case: same decode, vin as received
      {"  " + kFullVin + "\t", {}},                      // blanks around it
      {kFullVin, 2018},                                  // a year
      {kFullVin, {}},                                    // repeated
      {sparseVin(1), {}},
      {kBareVin, {}},
      {std::string("TSTABCDE0G19\0\0\0\0\0", 17), {}},   // decodes despite the characters
      {"<b>&\xE2\x80\xA8", {}},                          // escapes in the echoed text
  };
  auto h = handler(false);
  // The expected body is glued together from the one-VIN answers and compared as text, so a
  // difference in spacing, key order or escaping fails the test as well.
  std::string want = "{\"results\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) want += ',';
    want += single(h, items[i]);
  }
  want += "]}";
  auto r = batch(h, items);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(r.body, want);
  EXPECT_TRUE(client.requests.empty());

  // The same in another order: each item answered in place.
  std::reverse(items.begin(), items.end());
  // Reversing moves the repeated and the failing items to other indexes, which would expose an
  // answer tied to the wrong slot. Parsed values are enough here, since the exact bytes were
  // compared above.
  auto back = Json::parse(batch(h, items).body)["results"];
  ASSERT_EQ(back.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(back[i].dump(), Json::parse(single(h, items[i])).dump());
}

// Counts decodes; emits the client's going away at the given call, and counts
// the decodes begun after that emit returned.
class CountingDecoder : public VinDecoder {
 public:
  // The batch jobs may call DecodeVin from several pool threads at once, so the counters are
  // atomic and the plain vector `seen` is guarded by `mu`.
  std::atomic<int> calls{0};
  std::atomic<bool> emitted{false};
  std::atomic<int> late{0};
  // Calls are numbered from 1, so -1 matches none of them and the signal is left alone unless a
  // test sets this.
  int goneAt = -1;
  std::shared_ptr<net::CancelSignal> gone;
  std::vector<std::string> seen;
  std::mutex mu;
  Result<VinDecodeResponse> DecodeVin(std::string_view vin, std::optional<int64_t>) override {
    // Looked at before anything else in the call: a decode that began while Emit() was still
    // running is not late, because `emitted` is set after Emit() returns.
    if (emitted.load()) ++late;
    // The atomic increment gives each call its own number, so a single call matches `goneAt` and
    // the signal is emitted once.
    int n = ++calls;
    {
      std::lock_guard<std::mutex> l(mu);
      seen.emplace_back(vin);
    }
    if (n == goneAt) {
      gone->Emit();
      emitted.store(true);
    }
    return Fail("VIN must be 17 characters");
  }
};

// Two items share a decode when their VINs agree after trimming and upper-casing and their years
// agree too. Of the six items here, "abc", " ABC " and "Abc" form one group, the two "ABC" with
// 2001 a second, and "abd" a third.
TEST_F(BatchTest, RepeatedVinsAreDecodedOnce) {
  auto dec = std::make_shared<CountingDecoder>();
  VinHandler h(dec, pool, nullptr, {});
  std::vector<VinBatchItem> items = {{"abc", {}}, {" ABC ", {}}, {"ABC", 2001}, {"Abc", {}}, {"abd", {}}, {"ABC", 2001}};
  auto r = batch(h, items);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(dec->calls.load(), 3);  // ABC, ABC with 2001, ABD
  auto res = Json::parse(r.body)["results"];
  ASSERT_EQ(res.size(), items.size());
  // Sharing a decode must not share the echoed text: each result carries the VIN as its own item
  // spelled it, blanks and case included.
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(res[i]["vin"], items[i].vin);
}

TEST_F(BatchTest, ClientGoneStopsTheDecodes) {
  auto dec = std::make_shared<CountingDecoder>();
  dec->goneAt = 10;
  dec->gone = cancel;
  VinHandlerOptions opt;
  opt.batchJobs = 2;
  VinHandler h(dec, pool, nullptr, opt);
  std::vector<VinBatchItem> items;
  // The VINs are all different, V00000 to V00999, so a call count below 1000 cannot come from
  // folding repeats.
  for (int i = 0; i < 1000; ++i) items.push_back({fmt::format("V{:05}", i), {}});
  auto r = batch(h, items);
  EXPECT_NE(r.status, 200);
  // Once the signal is out, each of the two jobs begins at most the decode it
  // had already checked for; the other job may have raced ahead before it.
  EXPECT_LE(dec->late.load(), 2);
  EXPECT_LT(dec->calls.load(), 1000);
}

// Pins the exact refusal texts. An error inside an item is prefixed with its zero-based index: in
// ["a",7] the number is the second item, so the text starts with "vins[1]".
TEST(VinBatchBody, Refusals) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "EOF"},
      {"{", "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
            "expected string literal"},
      {"[]", "json: cannot unmarshal array into Go value of type VinBatchRequest"},
      {"{}", "Key: 'VinBatchRequest.Vins' Error:Field validation for 'Vins' failed on the 'required' tag"},
      {R"({"vins":null})", "Key: 'VinBatchRequest.Vins' Error:Field validation for 'Vins' failed on the 'required' tag"},
      {R"({"vins":"1HG"})",
       "json: cannot unmarshal string into Go struct field VinBatchRequest.vins of type []interface {}"},
      {R"({"vins":[]})", "vins must hold at least one item"},
      {R"({"vins":["a",7]})", "vins[1]: json: cannot unmarshal number into a VIN text or a VinBatchItem"},
      {R"({"vins":[{"vin":7}]})", "vins[0]: json: cannot unmarshal number into Go struct field VinBatchItem.vin of type string"},
      {R"({"vins":[{"vin":"a","year":"2003"}]})",
       "vins[0]: json: cannot unmarshal string into Go struct field VinBatchItem.year of type int64"},
      {R"({"vins":[{"vin":"a","year":2003.5}]})",
       "vins[0]: json: cannot unmarshal number into Go struct field VinBatchItem.year of type int64"},
      {R"({"vins":["a",{"vin":"b","year":2003},{"year":null},{}]})", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeVinBatchBody(c.body, 1000);
    if (c.error.empty()) {
      // The accepted body mixes a plain text, a full object, an object with a null year and an
      // empty object. A missing "vin" or "year" is not refused at this stage; a VIN of the wrong
      // length gets its own error in the batch answer.
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->size(), 4u);
      EXPECT_EQ((*r)[1].vin, "b");
      EXPECT_EQ((*r)[1].year, 2003);
      EXPECT_EQ((*r)[2].vin, "");
      EXPECT_FALSE((*r)[3].year);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
  }
  // Builds a body of n copies of one VIN. Since 1001 copies are refused, the limit counts items as
  // sent, before repeats are folded.
  auto list = [](int n) {
    std::string b = R"({"vins":[)";
    for (int i = 0; i < n; ++i) b += i ? ",\"1HGCM82633A004352\"" : "\"1HGCM82633A004352\"";
    return b + "]}";
  };
  EXPECT_EQ(decodeVinBatchBody(list(1000), 1000)->size(), 1000u);
  auto over = decodeVinBatchBody(list(1001), 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "vins holds 1001 items; at most 1000 are allowed");
  // The count is refused before any item is read.
  auto overAndWrong = decodeVinBatchBody(R"({"vins":["a",7,{"vin":7}]})", 2);
  ASSERT_FALSE(overAndWrong);
  EXPECT_EQ(overAndWrong.error().text(), "vins holds 3 items; at most 2 are allowed");
}

TEST_F(BatchTest, ThousandItemsAnswered) {
  auto h = handler(false);
  std::vector<VinBatchItem> items;
  // Odd indexes cycle through the serials 1, 3, ... 299 and even ones repeat the full VIN, so the
  // 1000 items hold 151 different VINs.
  for (int i = 0; i < 1000; ++i) items.push_back({i % 2 ? sparseVin(i % 300) : kFullVin, {}});
  auto r = batch(h, items);
  ASSERT_EQ(r.status, 200);
  auto res = Json::parse(r.body)["results"];
  ASSERT_EQ(res.size(), 1000u);
  EXPECT_EQ(res[999]["vin"], items[999].vin);
  EXPECT_EQ(res[0]["make"], "TESTMAKE");
}

// The flat "values" answer of the batch operation for the given VINs.
std::string batchAnswer(const std::vector<std::string>& vins) {
  // Each request gets a record for each VIN in `vins`, including ones it did not ask for, so the
  // handler has to match records by their "VIN" and not by position.
  Json results = Json::array();
  for (const auto& v : vins)
    results.push_back({{"VIN", v}, {"Make", "WEBMAKE"}, {"Model", "Webster"}, {"ModelYear", "2016"},
                       {"Trim", ""}, {"Series", "Sport"}, {"BodyClass", "Not Applicable"},
                       {"EngineCylinders", "6"}, {"DriveType", "0"}, {"FuelTypePrimary", "Diesel"},
                       {"Manufacturer", "Web Motors"}});
  return Json{{"Count", vins.size()}, {"Results", results}}.dump();
}

// The same values as batchAnswer() in the one-VIN shape of Variable/Value rows. Change the two
// together: the fallback test expects both to merge into equal records.
const char* kBatchWebBody = R"({"Results":[
  {"Variable":"Make","Value":"WEBMAKE"},{"Variable":"Model","Value":"Webster"},
  {"Variable":"Model Year","Value":"2016"},{"Variable":"Trim","Value":""},{"Variable":"Series","Value":"Sport"},
  {"Variable":"Body Class","Value":"Not Applicable"},{"Variable":"Engine Number of Cylinders","Value":"6"},
  {"Variable":"Drive Type","Value":"0"},{"Variable":"Fuel Type - Primary","Value":"Diesel"},
  {"Variable":"Manufacturer Name","Value":"Web Motors"}]})";

// The data of a batch form request: its VIN,year entries.
std::vector<std::string> formEntries(const net::OutRequest& req) {
  const std::string prefix = "format=json&data=";
  EXPECT_EQ(req.body.rfind(prefix, 0), 0u) << req.body;
  // Unescaping has to come before the split, because the separators travel as %3B and %2C.
  // "1HG%2C2003%3B5FN" becomes "1HG,2003;5FN" and then the entries "1HG,2003" and "5FN".
  auto data = text::Unescape(std::string_view(req.body).substr(prefix.size()), true);
  std::vector<std::string> out;
  std::string_view rest = *data;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    out.emplace_back(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  }
  return out;
}

TEST_F(BatchTest, FallbackGoesThroughTheBatchOperation) {
  auto h = handler(true);
  std::vector<std::string> all;
  std::vector<VinBatchItem> items;
  // The items carry lower-case VINs while `all` keeps the upper-case form, which is the one the
  // sent entries are matched against.
  for (int i = 0; i < 120; ++i) {
    all.push_back(sparseVin(i));
    items.push_back({lower(all.back()), {}});
  }
  items.push_back({kFullVin, {}});     // not thin: no web call
  items.push_back({items[0].vin, {}});  // repeated: sent once
  items.push_back({sparseVin(5), 2021});  // with a year: its own entry

  // The request at index 0 is the one that meets the 500. Which VINs it carries is not assumed;
  // they are read from its form below and collected in `failed`.
  client.Answer(500, "down");
  client.Answer(200, batchAnswer(all));
  client.Answer(200, batchAnswer(all));
  auto r = batch(h, items);
  ASSERT_EQ(r.status, 200);
  // The 120 thin VINs and the one with a year make 121 entries, which at 50 per request need three
  // requests. A count of three also shows that the failed one was not sent again.
  ASSERT_EQ(client.requests.size(), 3u);
  std::set<std::string> sent, failed;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& req = client.requests[i];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, "http://127.0.0.1:9/prefix/api/vehicles/DecodeVINValuesBatch/");
    EXPECT_EQ(client.Header(i, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.timeout, std::chrono::seconds(5));
    auto entries = formEntries(req);
    EXPECT_LE(entries.size(), 50u);
    for (const auto& e : entries) {
      // A failed insert means the same entry went out twice, within one request or across two.
      EXPECT_TRUE(sent.insert(e).second) << e;
      if (i == 0) failed.insert(e);
    }
  }
  EXPECT_EQ(sent.size(), 121u);
  EXPECT_TRUE(sent.count(sparseVin(5) + ",2021"));

  // Merged exactly as the one-VIN route merges the same data.
  client.Answer(200, kBatchWebBody);
  // This makes a fourth web request, so it has to follow the checks on the first three. The thin
  // VINs differ just in serial and check digit, so one merged record serves as the expectation for
  // them all once "vin" is replaced.
  std::string merged = single(h, items[1]);
  EXPECT_EQ(Json::parse(merged)["source"], "merged");
  auto local = handler(false);
  auto res = Json::parse(r.body)["results"];
  for (std::size_t i = 0; i < 120; ++i) {
    std::string key = all[i];
    // VINs of the failed request must fall back to their local record, while those of the other
    // two are merged: one failure does not spoil the rest of the batch.
    std::string want = failed.count(key) ? single(local, items[i]) : merged;
    auto w = Json::parse(want);
    w["vin"] = items[i].vin;
    EXPECT_EQ(res[i].dump(), w.dump()) << i;
  }
  // Index 120 is the full VIN, 121 the repeat of item 0 and 122 the VIN with a year, whose outcome
  // depends on the request its own entry went into.
  EXPECT_EQ(res[121], res[0]);
  EXPECT_EQ(res[122]["source"], failed.count(sparseVin(5) + ",2021") ? "local" : "merged");
}

TEST(VinBatchWeb, UrlFormAndAnswer) {
  // The last path segment is swapped whatever its case and with or without a closing slash. An
  // address that does not end in that segment, as the third one, keeps just scheme, host and port
  // and gets the standard path.
  EXPECT_EQ(nhtsaBatchUrl("https://vpic.nhtsa.dot.gov/api/vehicles/decodevin"),
            "https://vpic.nhtsa.dot.gov/api/vehicles/DecodeVINValuesBatch/");
  EXPECT_EQ(nhtsaBatchUrl("http://127.0.0.1:5/nhtsa/api/vehicles/DecodeVin/"),
            "http://127.0.0.1:5/nhtsa/api/vehicles/DecodeVINValuesBatch/");
  EXPECT_EQ(nhtsaBatchUrl("http://h:5/other/path?q"), "http://h:5/api/vehicles/DecodeVINValuesBatch/");

  EXPECT_EQ(nhtsaBatchForm({{"1HG", 2003}, {"5FN", {}}}), "format=json&data=1HG%2C2003%3B5FN");
  EXPECT_TRUE(nhtsaBatchSafe("1HGCM82633A004352"));
  // In the form's data ";" separates entries, "," introduces a year and "&" would begin another
  // field, so a VIN holding one of them would change what is asked.
  for (std::string bad : {"", "1HG;X", "1HG,2001", "A B", "A&data=x", "\xC3\xA9"}) EXPECT_FALSE(nhtsaBatchSafe(bad)) << bad;

  // Records are keyed by upper-cased VIN and their flat names become those of the one-VIN answer,
  // "ModelYear" turning into "Model Year". Placeholders ("Not Applicable", "0", null) and the
  // unused "Doors" drop out, as do the record without a VIN and the bare 7.
  auto d = parseNhtsaBatchBody(
      R"({"Results":[{"VIN":"abc","Make":"M","Trim":"Not Applicable","EngineCylinders":"0","ModelYear":"2001",)"
      R"("Manufacturer":"Maker","Doors":"4"},{"Make":"no vin"},7,{"VIN":"DEF","Make":null}]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 2u);
  EXPECT_EQ(d->at("ABC"), (NhtsaData{{"Make", "M"}, {"Model Year", "2001"}, {"Manufacturer Name", "Maker"}}));
  // A record with nothing usable still has its entry, which tells "answered, but empty" apart from
  // "not answered".
  EXPECT_TRUE(d->at("DEF").empty());
  EXPECT_FALSE(parseNhtsaBatchBody("{oops"));
  EXPECT_FALSE(parseNhtsaBatchBody(R"({"Results":{}})"));
}

TEST(VinFlatWire, AppendedEqualsTheRecord) {
  VinFlatResult r;
  r.Year = 2016;
  r.Make = "A<b>&c\xE2\x80\xA9";
  // The explicit length 6 keeps the text whole past its NUL; the 0xFF byte is not valid UTF-8, and
  // the quote and backslash need escapes.
  r.Model = std::string("x\0y\xFF\"\\", 6);
  r.EngineCylinders = std::nullopt;
  r.Source = "local";
  for (std::string vin : {"", "1hg", "\x01\x7F\xC3"}) {
    r.VIN = vin;
    // Starting from "[" shows that AppendJson adds to the buffer and leaves what is already there.
    std::string out = "[";
    AppendJson(out, r, vin);
    EXPECT_EQ(out, "[" + WriteJson(ToJson(r)));
    // The first pass has a year and no cylinders; the later ones have no year and -3 cylinders, so
    // both numbers are written present and absent.
    r.Year.reset();
    r.EngineCylinders = -3;
  }
}

}  // namespace
}  // namespace tw::vin
