// The request builder (filter texts, encoding and in-list quoting), the error
// mapping and the service-role client's requests.
#include "supabase/postgrest.hpp"

#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "support/scripted_client.hpp"

namespace tw::supabase {
namespace {

using FakeHttp = support::ScriptedClient;
using support::RunTask;

// Pins the exact text at each step of a PostgREST call: a Query becomes percent-encoded parameters
// plus headers, a client sends it with the key, and the answer becomes Json or an Error. The first
// tests call the pure text functions directly. The client tests queue an answer first, then
// execute, then read the recorded request, because Execute takes its answer from that queue.
// Expected values are written out in full, so a change in parameter order, quoting or encoding
// shows up as a mismatch.
TEST(Postgrest, FilterTexts) {
  // Two layers are at work in the in-list rows: the item x,y is first quoted to "x,y" and then
  // encoded with the rest of the list to %22x%2Cy%22. Eq has only the second layer, so a,b.c:(d)
  // becomes a%2Cb.c%3A%28d%29 with no %22 around it. An empty list still yields a filter, in.(),
  // and is not dropped.
  struct Case {
    std::string name;
    Query q;
    std::string want;
  } cases[] = {
      {"eq bare", Query("t").Eq("id", "abc-123"), "id=eq.abc-123"},
      {"eq keeps reserved characters literal, unquoted", Query("t").Eq("name", "a,b.c:(d)"),
       "name=eq.a%2Cb.c%3A%28d%29"},
      {"eq with quotes is the literal quotes", Query("t").Eq("name", "\"x\""), "name=eq.%22x%22"},
      {"eq value cannot add parameters", Query("t").Eq("id", "1&role=eq.admin#frag"),
       "id=eq.1%26role%3Deq.admin%23frag"},
      {"plus and percent", Query("t").Eq("n", "a+b 100%"), "n=eq.a%2Bb%20100%25"},
      {"empty value", Query("t").Eq("import_flow_id", ""), "import_flow_id=eq."},
      {"neq", Query("t").Neq("id", "u1"), "id=neq.u1"},
      {"is null", Query("t").Is("tenant_id", "null"), "tenant_id=is.null"},
      {"ilike wildcard", Query("t").Ilike("name", "*Motors*"), "name=ilike.%2AMotors%2A"},
      {"in bare", Query("t").In("id", {"a", "b-2"}), "id=in.%28a%2Cb-2%29"},
      {"in quoting", Query("t").In("id", {"x,y", "v1.2", "a:b", "(p)", "say \"hi\"", "back\\slash", "two words", ""}),
       "id=in.%28%22x%2Cy%22%2C%22v1.2%22%2C%22a%3Ab%22%2C%22%28p%29%22%2C%22say%20%5C%22hi%5C%22%22%2C"
       "%22back%5C%5Cslash%22%2C%22two%20words%22%2C%22%22%29"},
      {"in empty list", Query("t").In("id", {}), "id=in.%28%29"},
      {"select order limit", Query("t").Select("id,name").OrderBy("name").OrderBy("id", Order::Descending).Limit(5),
       "select=id%2Cname&order=name.asc%2Cid.desc&limit=5"},
      {"key encoded too", Query("t").Eq("we&ird", "1"), "we%26ird=eq.1"},
      {"on_conflict", Query("t").OnConflict("user_id,tenant_id"), "on_conflict=user_id%2Ctenant_id"},
  };
  // QueryString gives the parameters without the leading question mark. Repeated OrderBy calls
  // share one order parameter, in call order.
  for (const auto& c : cases) EXPECT_EQ(c.q.QueryString(), c.want) << c.name;
}

// Tests the quoting layer alone, before percent-encoding. A comma, dot, colon, parenthesis, quote,
// backslash or tab makes the item quoted, and so does being empty; a hyphen or a star does not.
// Inside the quotes only the quote and the backslash gain a backslash, so q"uote becomes "q\"uote"
// while the tab stays a raw tab. The empty item turns into "", which keeps a list holding one
// empty text distinct from an empty list.
TEST(Postgrest, InListItems) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"7a1c0000-0000-4000-8000-0000000000d1", "7a1c0000-0000-4000-8000-0000000000d1"},
      {"a,b", "\"a,b\""},
      {"a.b", "\"a.b\""},
      {"a:b", "\"a:b\""},
      {"f(x)", "\"f(x)\""},
      {"q\"uote", "\"q\\\"uote\""},
      {"back\\", "\"back\\\\\""},
      {"tab\there", "\"tab\there\""},
      {"", "\"\""},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteInListItem(c.in), c.want) << c.in;
}

TEST(Postgrest, PathsAndHeaders) {
  Query q("inventory_car");
  // Page takes an offset and a size, and the header needs an inclusive end: 20 + 10 - 1 = 29,
  // hence 20-29. The range travels only in headers, so the path below has no trace of it. The two
  // Prefer calls are joined with a comma into one header.
  q.Select("*").Eq("id", "c 1").Page(20, 10).Prefer("count=exact").Prefer("return=representation");
  EXPECT_EQ(q.Path(), "/rest/v1/inventory_car?select=%2A&id=eq.c%201");
  auto h = q.Headers();
  // Fatal on a mismatch, since the lines below index h[0] to h[2].
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].name, "Prefer");
  EXPECT_EQ(h[0].value, "count=exact,return=representation");
  EXPECT_EQ(h[1].name, "Range-Unit");
  EXPECT_EQ(h[1].value, "items");
  EXPECT_EQ(h[2].name, "Range");
  EXPECT_EQ(h[2].value, "20-29");
  // The slash in the name is kept as a path separator, which is how a function is reached through
  // the same Query type. The question mark appears only once there is a parameter.
  EXPECT_EQ(Query("rpc/hybrid_search_cars").Path(), "/rest/v1/rpc/hybrid_search_cars");
  EXPECT_EQ(Query("t").Path(), "/rest/v1/t");
  EXPECT_TRUE(Query("t").Headers().empty());
}

// The text is built from the best part the body offers: code and message when there is a code,
// status and message when there is only a message, otherwise status and the raw body. The trailing
// newline of the 502 page is dropped, and an empty body leaves "500: ".
TEST(Postgrest, ErrorAnswers) {
  struct Case {
    int status;
    std::string body, text, code;
  } cases[] = {
      {409, R"({"code":"23505","details":"Key (name)=(x) already exists.","hint":null,"message":"duplicate key value violates unique constraint \"tenant_name_key\""})",
       "23505: duplicate key value violates unique constraint \"tenant_name_key\"", "23505"},
      {404, R"({"code":"PGRST205","message":"Could not find the table 'public.nope' in the schema cache"})",
       "PGRST205: Could not find the table 'public.nope' in the schema cache", "PGRST205"},
      {401, R"({"message":"Invalid API key","hint":"Double check your Supabase `anon` or `service_role` API key."})",
       "401: Invalid API key", ""},
      {502, "<html>Bad Gateway</html>\n", "502: <html>Bad Gateway</html>", ""},
      {500, "", "500: ", ""},
  };
  for (const auto& c : cases) {
    Error e = PostgrestError(c.status, c.body);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(is(e, ErrPostgrest));
    // The lines below dereference the info, so a null one has to end the test here.
    ASSERT_NE(PostgrestInfo(e), nullptr);
    EXPECT_EQ(PostgrestInfo(e)->status, c.status);
    EXPECT_EQ(PostgrestCode(e), c.code);
    // Being a unique violation goes with code 23505 in the body; the other rows, which lack it,
    // must not match.
    EXPECT_EQ(is(e, ErrUniqueViolation), c.code == "23505");
  }
  // Wrapped by a caller: still recognised.
  Error w = PostgrestError(409, R"({"code":"23505","message":"dup"})").Wrap("failed to create tenant");
  // Wrap puts its text in front and keeps the attached info, so callers can add context without
  // losing the status or the code.
  EXPECT_EQ(w.text(), "failed to create tenant: 23505: dup");
  EXPECT_TRUE(is(w, ErrUniqueViolation));
  EXPECT_EQ(PostgrestInfo(w)->status, 409);
  // A member missing from the body reads as empty text.
  EXPECT_EQ(PostgrestInfo(w)->details, "");
}

// Only a key that begins exactly with sb_secret_ or sb_publishable_ loses its Authorization
// header. The match is case-sensitive and does not trim: SB_SECRET_x and the key with a leading
// space both go out as bearer tokens, the latter with two spaces after Bearer.
TEST(PostgrestClient, PublishableAndSecretKeysOnlyAsApikey) {
  struct Case {
    std::string key, wantAuthorization;
  } cases[] = {
      {"sb_secret_AbC123", "<absent>"},
      {"sb_publishable_AbC123", "<absent>"},
      // Anything else, JWT-shaped or not, is sent both ways as before.
      {"eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoic2VydmljZV9yb2xlIn0.sig", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoic2VydmljZV9yb2xlIn0.sig"},
      {"sb_other_x", "Bearer sb_other_x"},
      {"SB_SECRET_x", "Bearer SB_SECRET_x"},
      {" sb_secret_x", "Bearer  sb_secret_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A new client for each key, so index 0 below is the request made with this key.
    auto http = std::make_shared<FakeHttp>();
    PostgrestClient db("http://127.0.0.1:5000", c.key, http);
    http->Answer(201, "[]");
    auto b = db.From("runlists");
    b.Insert(Json{{"name", "x"}});
    ASSERT_TRUE(RunTask(b.Execute()));
    EXPECT_EQ(http->Header(0, "apikey"), c.key);
    EXPECT_EQ(http->Header(0, "Authorization"), c.wantAuthorization);
  }
}

TEST(PostgrestClient, RequestsCarryTheKeyAndProfiles) {
  auto http = std::make_shared<FakeHttp>();
  // Trailing slashes of the base are removed before /rest/v1/ is added; otherwise the URLs below
  // would hold empty path segments.
  PostgrestClient db("http://127.0.0.1:5000//", "service-key", http);
  EXPECT_EQ(db.BaseURL(), "http://127.0.0.1:5000/rest/v1/");

  http->Answer(200, R"([{"id":"t1"}])");
  auto b = db.From("tenant");
  // Range takes both ends inclusively, unlike Page, so 0 and 9 are sent as they are. The ampersand
  // in the value must be encoded as %26 or it would start a new parameter.
  b.Select("id").Eq("name", "Demo & Co").Range(0, 9);
  auto rows = RunTask(b.Execute());
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["id"], "t1");
  const auto& r = http->requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "http://127.0.0.1:5000/rest/v1/tenant?select=id&name=eq.Demo%20%26%20Co");
  EXPECT_EQ(r.body, "");
  // The content headers are expected on this GET as well, although its body is empty.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Accept", "application/json"},
           {"Content-Type", "application/json"},
           {"Accept-Profile", "public"},
           {"Content-Profile", "public"},
           {"apikey", "service-key"},
           {"Authorization", "Bearer service-key"},
           {"Range-Unit", "items"},
           {"Range", "0-9"},
       })
    EXPECT_EQ(http->Header(0, name), value) << name;
  EXPECT_EQ(http->Header(0, "Prefer"), "<absent>");

  // Writes that return rows ask for them through Prefer; a delete sends neither Prefer nor a body.
  // Upsert adds its merge preference after the return preference and puts the conflict column in
  // the query. An explicit null in an update stays in the body, so the column is set to null and
  // not left alone.
  struct Case {
    std::string name;
    std::function<void(Builder&)> build;
    std::string method, query, prefer, body;
  } cases[] = {
      {"insert", [](Builder& b) { b.Insert(Json{{"a", 1}}); }, "POST", "", "return=representation", R"({"a":1})"},
      {"upsert", [](Builder& b) { b.Upsert(Json::array({Json{{"a", 1}}}), "a"); }, "POST", "?on_conflict=a",
       "return=representation,resolution=merge-duplicates", R"([{"a":1}])"},
      {"update", [](Builder& b) { b.Update(Json{{"a", nullptr}}).Eq("id", "1"); }, "PATCH", "?id=eq.1",
       "return=representation", R"({"a":null})"},
      {"delete", [](Builder& b) { b.Delete().In("id", {"1", "2"}); }, "DELETE", "?id=in.%281%2C2%29", "<absent>", ""},
  };
  for (const auto& c : cases) {
    // The client is shared by the cases, so the log is emptied to make index 0 this case's
    // request.
    http->requests.clear();
    http->Answer(204, "");
    auto bb = db.From("x");
    c.build(bb);
    auto res = RunTask(bb.Execute());
    ASSERT_TRUE(res) << c.name;
    // An empty 204 body counts as success and decodes to a null Json, not to a parse error.
    EXPECT_TRUE(res->is_null()) << c.name;
    EXPECT_EQ(http->requests[0].method, c.method) << c.name;
    EXPECT_EQ(http->requests[0].url, "http://127.0.0.1:5000/rest/v1/x" + c.query) << c.name;
    EXPECT_EQ(http->Header(0, "Prefer"), c.prefer) << c.name;
    EXPECT_EQ(http->requests[0].body, c.body) << c.name;
  }
}

TEST(PostgrestClient, Answers) {
  auto http = std::make_shared<FakeHttp>();
  PostgrestClient db("http://h", "k", http);
  // Each call sends one new request and uses up one scripted answer, so every check below needs
  // its own answer queued first.
  auto exec = [&] { return RunTask(db.Execute(Request{"GET", Query("t"), {}, {}, {}})); };

  http->Answer(201, "");
  EXPECT_TRUE(exec()->is_null());
  http->Answer(200, "[]");
  EXPECT_TRUE(exec()->is_array());
  http->Answer(200, "not json");
  EXPECT_EQ(exec().error().text(), "decode PostgREST answer: invalid JSON");
  http->Answer(409, R"({"code":"23505","message":"dup"})");
  auto e = exec();
  EXPECT_EQ(e.error().text(), "23505: dup");
  EXPECT_TRUE(is(e.error(), ErrUniqueViolation));
  // A redirect is a failure for this client even though its status is below 400. With no body, the
  // text is the status and a bare colon.
  http->Answer(301, "");
  EXPECT_EQ(exec().error().text(), "301: ");
  // Queued directly as a failed Result, since a transport failure has no status or body to script.
  http->answers.push_back(Fail(Error(net::ErrDeadlineExceeded)));
  EXPECT_TRUE(is(exec().error(), net::ErrDeadlineExceeded));  // transport errors unchanged
}

// QuoteText puts quotes around any input here, even one with nothing to escape. Newline becomes
// \n, and the control byte with value 1 becomes the four characters \x01.
TEST(Postgrest, QuotedText) {
  EXPECT_EQ(QuoteText("0-24/*"), "\"0-24/*\"");
  EXPECT_EQ(QuoteText("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace
}  // namespace tw::supabase
