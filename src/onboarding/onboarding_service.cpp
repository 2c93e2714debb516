/*
 * Carries a user from first profile to finished onboarding through a series of separate PostgREST
 * requests. The user_profile row is the shared state: its tenant, primary dealership and phase are
 * written by one method and decide what the next one does. A user gets a tenant either by creating
 * one or by joining one through an invite or a colleague's mail domain; ResolveSignupIntent only
 * suggests which. No transaction spans the requests, so the order of writes matters: rows come
 * before the links to them, and an invite is marked used last. Steps the account can do without
 * have their failures ignored.
 */
#include "onboarding/onboarding_service.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "onboarding/onboarding_rules.hpp"
#include "supabase/postgrest.hpp"
#include "supabase/supabase_repository.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tw::onboarding {
namespace {

using supabase::Builder;

// The first row of a list answer, or null.
const Json* firstRow(const Json& rows) {
  // An empty list means "no such row" and is not an error. The pointer refers into rows, so the
  // answer has to outlive it.
  if (rows.is_array() && !rows.empty() && rows[0].is_object()) return &rows[0];
  return nullptr;
}

// A text column of a row; nothing when absent, null or not a text.
std::optional<std::string> text(const Json* row, const char* key) {
  // Accepting null lets callers chain text(firstRow(...)) without a check of their own. This
  // function shares its name with the namespace text; before "::" the language looks up only
  // namespaces and types, so text::IsUnicodeBlank still resolves.
  if (!row) return std::nullopt;
  auto it = row->find(key);
  if (it == row->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A column holding only white space counts as missing, like null.
bool given(const std::optional<std::string>& v) { return v && !text::IsUnicodeBlank(*v); }

// Runs a request built outside a Builder (filters the Builder does not offer).
Task<Result<Json>> run(const supabase::PostgrestClient& client, const supabase::Request& req) {
  // The task is handed back without being awaited here, so the caller's co_await drives the
  // request. The caller's req is a local that outlives that await.
  return client.Execute(req);
}

// ResolveSignupIntent and JoinExistingTenant both select these columns, so the preview and the
// real join judge an invite on the same data. text() reads an unselected column as absent:
// dropping used_at, expires_at or email here would silently turn off the matching check.
constexpr std::string_view kInviteColumns = "code,tenant_id,role,email,expires_at,used_at";


}  // namespace

bool isUniqueViolation(const Error& e) {
  // 23505 is PostgreSQL's SQLSTATE for unique_violation. Either form of the error is accepted.
  return is(e, supabase::ErrUniqueViolation) || supabase::PostgrestCode(e) == "23505";
}

// ---- profile and form ----

Task<Result<BootstrapProfileResponse>> OnboardingService::BootstrapProfile(Cancel c, std::string userID,
                                                                           std::string email) const {
  // The look-up makes repeated calls harmless: an existing profile is left as it is, with its
  // phase, and the answer is false. True means this call inserted the row.
  auto sel = repo->Client->From("user_profile");
  sel.Select("id").Eq("id", userID).WithCancel(c);
  auto found = co_await sel.Execute();
  if (!found) co_return Fail(found.error().Wrap("lookup user_profile"));
  if (firstRow(*found)) co_return BootstrapProfileResponse{false};

  auto ins = repo->Client->From("user_profile");
  ins.Insert(Json{{"id", userID}, {"email", email}, {"onboarding_phase", "phase1"}}).WithCancel(c);
  auto done = co_await ins.Execute();
  if (!done) co_return Fail(done.error().Wrap("insert user_profile"));
  co_return BootstrapProfileResponse{true};
}

// Stores the form as one progress row per user, journey and step, then moves the user to phase 2
// if the form is complete. An incomplete form is still saved, so the user can come back to it; the
// returned phase tells the client where to go on.
Task<Result<SaveFormResponse>> OnboardingService::SaveForm(Cancel c, std::string userID, SaveFormInput in) const {
  auto prof = repo->Client->From("user_profile");
  prof.Select("tenant_id").Eq("id", userID).WithCancel(c);
  auto profile = co_await prof.Execute();
  if (!profile) co_return Fail(profile.error().Wrap("profile tenant lookup"));
  // A user normally fills in the form before having a tenant, so null is an expected value here.
  Json tenant = nullptr;
  if (auto t = text(firstRow(*profile), "tenant_id")) tenant = *t;

  // The whole object replaces the previous metadata on each save, so a field cleared by the user
  // is cleared in the row too. An unanswered singleLocation is kept as null, distinct from false.
  Json metadata = {
      {"displayName", in.DisplayName},
      {"firstName", in.FirstName},
      {"lastName", in.LastName},
      {"email", in.Email},
      {"singleLocation", in.SingleLocation ? Json(*in.SingleLocation) : Json(nullptr)},
      {"dealershipName", in.DealershipName},
      {"teamName", in.TeamName},
      {"address", in.Address},
      {"websiteUrl", in.WebsiteURL},
      {"inviteCode", in.InviteCode},
  };

  auto look = repo->Client->From("user_onboarding_progress");
  look.Select("user_id").Eq("user_id", userID).Eq("journey", "initial").Eq("step_key", "phase1").WithCancel(c);
  auto progress = co_await look.Execute();
  if (!progress) co_return Fail(progress.error().Wrap("progress lookup"));
  std::string at = nowTimestamp();
  // The update filters on the same three keys as the look-up, so it touches the row that was
  // found; otherwise a first row is inserted with those keys.
  if (firstRow(*progress)) {
    auto upd = repo->Client->From("user_onboarding_progress");
    upd.Update(Json{{"tenant_id", tenant}, {"metadata", metadata}, {"completed_at", at}})
        .Eq("user_id", userID)
        .Eq("journey", "initial")
        .Eq("step_key", "phase1")
        .WithCancel(c);
    auto r = co_await upd.Execute();
    if (!r) co_return Fail(r.error().Wrap("progress update"));
  } else {
    auto ins = repo->Client->From("user_onboarding_progress");
    ins.Insert(Json{{"user_id", userID},
                    {"tenant_id", tenant},
                    {"journey", "initial"},
                    {"step_key", "phase1"},
                    {"metadata", metadata},
                    {"completed_at", at}})
        .WithCancel(c);
    auto r = co_await ins.Execute();
    if (!r) co_return Fail(r.error().Wrap("progress insert"));
  }

  auto ph = repo->Client->From("user_profile");
  ph.Select("onboarding_phase").Eq("id", userID).WithCancel(c);
  auto phaseRows = co_await ph.Execute();
  if (!phaseRows) co_return Fail(phaseRows.error().Wrap("phase read"));
  // A missing row or an empty phase is treated as the start of onboarding.
  std::string phase = "phase1";
  if (auto p = text(firstRow(*phaseRows), "onboarding_phase"); p && !p->empty()) phase = *p;

  // The phase only moves forward from phase1. Someone in phase2 or complete who saves the form
  // again keeps that phase.
  if (phase == "phase1" && hasAllPhase1Required(in)) {
    auto upd = repo->Client->From("user_profile");
    upd.Update(Json{{"onboarding_phase", "phase2"}}).Eq("id", userID).WithCancel(c);
    auto r = co_await upd.Execute();
    if (r) phase = "phase2";  // a failed move leaves the user in phase 1
  }
  co_return SaveFormResponse{phase};
}

// ---- tenant and dealership ----

Task<Result<CreateTenantResponse>> OnboardingService::CreateTenantAndDealership(Cancel c, std::string userID,
                                                                                CreateTenantInput in) const {
  // The members are filled by position, so this list has to follow the field order of
  // PendingSignupBundle. Role is not part of the bundle and is written separately below.
  PendingSignupBundle b{in.FirstName, in.LastName, in.Email, in.SingleLocation, in.DealershipName,
                        in.TeamName,  in.Address,  in.WebsiteURL};
  auto res = co_await persistSignupBundle(c, userID, std::move(b));
  if (!res) co_return Fail(res.error());
  // This also runs when persistSignupBundle found an existing account and created nothing.
  if (!text::IsUnicodeBlank(in.Role)) {
    auto upd = repo->Client->From("user_profile");
    upd.Update(Json{{"role", in.Role}}).Eq("id", userID).WithCancel(c);
    (void)co_await upd.Execute();  // the role is optional: a failure does not undo the account
  }
  co_return *res;
}

// Creates tenant, dealership, profile link and membership in that order, since each later row
// needs ids from the earlier ones. The profile link is what a repeated call checks first.
Task<Result<CreateTenantResponse>> OnboardingService::persistSignupBundle(Cancel c, std::string userID,
                                                                          PendingSignupBundle b) const {
  auto look = repo->Client->From("user_profile");
  look.Select("tenant_id,primary_dealership_id").Eq("id", userID).WithCancel(c);
  auto profile = co_await look.Execute();
  if (!profile) co_return Fail(profile.error().Wrap("profile lookup"));
  {
    const Json* row = firstRow(*profile);
    auto t = text(row, "tenant_id"), d = text(row, "primary_dealership_id");
    // A repeated call returns the stored ids and creates no second tenant. Both ids are required:
    // with just one of them the full creation runs.
    if (given(t) && given(d)) co_return CreateTenantResponse{*t, *d};
  }

  auto id = randomUUID();
  if (!id) co_return Fail(id.error().Wrap("failed to create tenant"));
  // Choosing the id here, before the insert, lets the later rows and the clean-up delete name the
  // tenant without reading it back from the answer.
  std::string tenantID = *id;
  std::string baseName = deriveTenantName(b);
  std::string dealershipName = deriveDealershipName(b);

  Json tenantRow = {{"id", tenantID},    {"name", baseName},
                    {"email", b.Email},  {"address", b.Address},
                    {"phone", ""},       {"subscription_plan", "free"},
                    {"is_active", true}};
  auto ins = repo->Client->From("tenant");
  ins.Insert(tenantRow).WithCancel(c);
  auto created = co_await ins.Execute();
  if (!created) {
    if (!isUniqueViolation(created.error())) co_return Fail(created.error().Wrap("failed to create tenant"));
    // A unique violation is taken as a name clash and tried once more under the same id, for
    // example "Acme" as "Acme (k3f9)". A second failure of whatever kind is returned. The
    // dealership keeps its own name without the suffix.
    tenantRow["name"] = fmt::format("{} ({})", baseName, randomSuffix4());
    auto again = repo->Client->From("tenant");
    again.Insert(tenantRow).WithCancel(c);
    auto retried = co_await again.Execute();
    if (!retried) co_return Fail(retried.error().Wrap("failed to create tenant"));
  }

  Json dealershipRow = {{"phone", nullptr},
                        {"tenant_id", tenantID},
                        {"name", dealershipName},
                        {"address", text::IsUnicodeBlank(b.Address) ? Json(nullptr) : Json(b.Address)}};
  auto dins = repo->Client->From("dealership");
  dins.Insert(dealershipRow).WithCancel(c);
  auto dealership = co_await dins.Execute();
  // The dealership id comes from the database, so an answer without a row counts as a failure even
  // when the request succeeded; its cause is then reported as "unknown".
  const Json* drow = dealership ? firstRow(*dealership) : nullptr;
  if (!drow) {
    // Not bound to the request: a client that goes away must not leave a tenant
    // without its dealership.
    (void)co_await repo->DeleteEq("tenant", "id", tenantID);
    std::string cause = dealership ? std::string("unknown") : dealership.error().text();
    co_return Fail("failed to create dealership: " + cause);
  }
  std::string dealershipID = text(drow, "dealership_id").value_or("");

  // Written only once both rows exist, so the profile never points at a tenant whose dealership
  // failed.
  auto link = repo->Client->From("user_profile");
  link.Update(Json{{"tenant_id", tenantID}, {"primary_dealership_id", dealershipID}}).Eq("id", userID).WithCancel(c);
  auto linked = co_await link.Execute();
  if (!linked) co_return Fail(linked.error().Wrap("failed to link user to tenant"));

  // CreateInvite looks for exactly this kind of row, active with role owner or admin. Without it
  // the user has an account but is refused when creating invites.
  auto member = repo->Client->From("tenant_users");
  member
      .Upsert(Json{{"user_id", userID},
                   {"tenant_id", tenantID},
                   {"role", "owner"},
                   {"status", "active"},
                   {"joined_at", nowTimestamp()}})
      .WithCancel(c);
  (void)co_await member.Execute();  // the account stands without the membership row
  co_return CreateTenantResponse{tenantID, dealershipID};
}

// ---- sign-up intent, invites, joining ----

Task<Json> OnboardingService::ResolveSignupIntent(Cancel c, std::string email, std::string inviteCode) const {
  // Answers with a mode: "join" by invite or by domain, "invalid" with a reason, or "create". It
  // writes nothing and uses up no invite; JoinExistingTenant repeats the checks when the user
  // acts. There is no error result, so a failed look-up falls through to the next possibility.
  std::string code(text::TrimUnicodeSpace(inviteCode));
  if (!code.empty()) {
    auto look = repo->Client->From("tenant_invite");
    look.Select(kInviteColumns).Eq("code", code).WithCancel(c);
    auto invites = co_await look.Execute();
    // An unknown code is not reported as invalid here: the flow goes on to the mail domain.
    // JoinExistingTenant, in contrast, refuses such a code.
    if (const Json* inv = invites ? firstRow(*invites) : nullptr) {
      // The first failing check gives the reason, so an invite both used and expired is reported
      // as "used".
      if (given(text(inv, "used_at"))) co_return Json{{"mode", "invalid"}, {"reason", "used"}};
      if (inviteExpired(text(inv, "expires_at"), UtcNow())) co_return Json{{"mode", "invalid"}, {"reason", "expired"}};
      // An invite with no email, or a blank one, is open to whoever holds the code. The comparison
      // ignores case.
      if (auto pinned = text(inv, "email"); given(pinned) && !equalFold(text::TrimUnicodeSpace(*pinned), email))
        co_return Json{{"mode", "invalid"}, {"reason", "email_mismatch"}};
      std::string tenantID = text(inv, "tenant_id").value_or("");
      auto role = text(inv, "role");
      auto t = repo->Client->From("tenant");
      t.Select("id,name").Eq("id", tenantID).WithCancel(c);
      auto tenants = co_await t.Execute();
      // The name is only for display; if the tenant cannot be read it stays null and the invite is
      // still offered.
      Json name = nullptr;
      if (tenants)
        if (auto n = text(firstRow(*tenants), "name")) name = *n;
      co_return Json{{"mode", "join"},
                     {"via", "invite"},
                     {"tenantId", tenantID},
                     {"tenantName", name},
                     {"role", given(role) ? *role : std::string("member")},
                     {"inviteCode", code}};
    }
  }

  if (auto domain = organizationDomain(email)) {
    if (auto pattern = domainPattern(*domain)) {
      supabase::Request req;
      req.query = supabase::Query("user_profile");
      req.query.Select("tenant_id,email").Ilike("email", *pattern).Filter("tenant_id", "not.is", "null").Page(0, 50);
      req.cancel = c;
      auto peers = co_await run(*repo->Client, req);
      std::vector<std::string> ids;
      if (peers && peers->is_array()) {
        for (const auto& row : *peers) {
          // At most three distinct tenants are kept, in order of first appearance. Rows naming
          // "t1", "t1", "t2" give two ids, and with so few a linear search is enough.
          if (ids.size() == 3) break;
          auto t = text(&row, "tenant_id");
          if (!t) continue;
          std::string id(text::TrimUnicodeSpace(*t));
          if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
          ids.push_back(std::move(id));
        }
      }
      if (!ids.empty()) {
        auto t = repo->Client->From("tenant");
        t.Select("id,name").In("id", ids).WithCancel(c);
        auto tenants = co_await t.Execute();
        // If the names cannot be read there is nothing useful to choose from, so the answer falls
        // back to "create".
        if (tenants) {
          Json candidates = Json::array();
          if (tenants->is_array())
            for (const auto& row : *tenants) {
              auto n = text(&row, "name");
              candidates.push_back(Json{{"tenantId", text(&row, "id").value_or("")},
                                        {"tenantName", n ? Json(*n) : Json(nullptr)}});
            }
          co_return Json{{"mode", "join"}, {"via", "domain"}, {"candidates", std::move(candidates)}};
        }
      }
    }
  }
  co_return Json{{"mode", "create"}};
}

// Only an active owner or admin may invite. The tenant comes from the caller's own membership row
// and not from the input, so the invite cannot name a tenant chosen by the client.
Task<Result<CreateInviteResponse>> OnboardingService::CreateInvite(Cancel c, std::string userID,
                                                                   CreateInviteInput in) const {
  auto look = repo->Client->From("tenant_users");
  look.Select("tenant_id,role,status")
      .Eq("user_id", userID)
      .Eq("status", "active")
      .In("role", {"owner", "admin"})
      .WithCancel(c);
  auto members = co_await look.Execute();
  if (!members) co_return Fail(members.error().Wrap("membership_lookup"));
  const Json* m = firstRow(*members);
  // A failed look-up is reported as an error of its own above; an empty answer means the user
  // lacks the role.
  if (!m) co_return Fail(ErrCreateInviteForbidden);

  auto code = generateInviteCode();
  if (!code) co_return Fail(code.error());

  std::optional<std::string> expiresAt;
  // Zero or negative hours mean no expiry: the column is stored as null, which inviteExpired reads
  // as never expired. A value of 48 adds 172,800 seconds to the current time.
  if (in.ExpiresInHours > 0) expiresAt = formatTimestamp(expiryAfterHours(UtcNow(), in.ExpiresInHours));
  std::string email(text::TrimUnicodeSpace(in.Email));
  // A blank email becomes null, which leaves the invite unpinned, and an empty role becomes
  // "member".
  Json row = {{"code", *code},
              {"tenant_id", text(m, "tenant_id").value_or("")},
              {"role", in.Role.empty() ? std::string("member") : in.Role},
              {"email", email.empty() ? Json(nullptr) : Json(email)},
              {"expires_at", expiresAt ? Json(*expiresAt) : Json(nullptr)},
              {"created_by", userID}};
  auto ins = repo->Client->From("tenant_invite");
  ins.Insert(row).WithCancel(c);
  auto done = co_await ins.Execute();
  if (!done) co_return Fail(done.error().Wrap("invite_insert"));
  co_return CreateInviteResponse{*code, expiresAt};
}

// Settles tenant and role first, by invite or by mail domain, and only then writes. An invite code
// takes precedence: if it is refused, the tenant id in the input is not tried.
Task<Result<JoinExistingTenantResponse>> OnboardingService::JoinExistingTenant(Cancel c, std::string userID,
                                                                               std::string email,
                                                                               JoinExistingTenantInput in) const {
  std::string code(text::TrimUnicodeSpace(in.InviteCode));
  std::string tenantID, role;
  std::optional<std::string> inviteCode;
  if (!code.empty()) {
    auto look = repo->Client->From("tenant_invite");
    look.Select(kInviteColumns).Eq("code", code).WithCancel(c);
    auto invites = co_await look.Execute();
    const Json* inv = invites ? firstRow(*invites) : nullptr;
    // A failed look-up and an unknown code give the same refusal, so no one joins on an unread
    // invite.
    if (!inv) co_return Fail(ErrJoinInvalidInvite);
    if (given(text(inv, "used_at"))) co_return Fail(ErrJoinInviteUsed);
    if (inviteExpired(text(inv, "expires_at"), UtcNow())) co_return Fail(ErrJoinInviteExpired);
    if (auto pinned = text(inv, "email"); given(pinned) && !equalFold(text::TrimUnicodeSpace(*pinned), email))
      co_return Fail(ErrJoinInviteEmailMismatch);
    tenantID = text(inv, "tenant_id").value_or("");
    auto r = text(inv, "role");
    role = given(r) ? *r : "member";
    // Set only on the invite path; its presence later decides whether an invite has to be marked
    // as used.
    inviteCode = text(inv, "code").value_or(code);
  } else if (!text::IsUnicodeBlank(in.TenantID)) {
    auto domain = organizationDomain(email);
    if (!domain) co_return Fail(ErrJoinDomainRequired);
    auto pattern = domainPattern(*domain);
    if (!pattern) co_return Fail(ErrJoinNoDomainPeer);
    auto peer = repo->Client->From("user_profile");
    // Joining without an invite needs proof of a colleague: at least one profile already in that
    // tenant with an address in the same domain. A failed look-up counts as no colleague, and the
    // role is always "member".
    peer.Select("id").Eq("tenant_id", in.TenantID).Ilike("email", *pattern).WithCancel(c);
    auto peers = co_await peer.Execute();
    if (!peers || !firstRow(*peers)) co_return Fail(ErrJoinNoDomainPeer);
    tenantID = std::string(text::TrimUnicodeSpace(in.TenantID));
    role = "member";
  } else {
    co_return Fail(ErrJoinMissingTarget);
  }

  auto dl = repo->Client->From("dealership");
  dl.Select("dealership_id,name").Eq("tenant_id", tenantID).WithCancel(c);
  auto dealerships = co_await dl.Execute();
  std::optional<std::string> primary;
  // Picking the primary dealership is optional. If the list fails or is empty, the join goes on
  // and the profile gets null.
  if (dealerships && dealerships->is_array() && !dealerships->empty()) {
    std::vector<std::pair<std::string, const Json*>> byName;
    // Lower-casing makes the order ignore case: by raw bytes "Beta" would come before "alpha",
    // here "alpha" is first. Nameless rows sort first as empty text, and equal names keep the
    // order of the answer. The pointers refer into dealerships, which has to stay alive until the
    // id is read.
    for (const auto& row : *dealerships) byName.emplace_back(toLowerUnicode(text(&row, "name").value_or("")), &row);
    std::stable_sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    primary = text(byName.front().second, "dealership_id");
  }

  std::string at = nowTimestamp();
  auto up = repo->Client->From("tenant_users");
  // An upsert, so that a user who already has a membership row can be made active again instead of
  // the join failing.
  up.Upsert(Json{{"user_id", userID}, {"tenant_id", tenantID}, {"role", role}, {"status", "active"}, {"joined_at", at}})
      .WithCancel(c);
  auto member = co_await up.Execute();
  if (!member) co_return Fail(member.error().Wrap("membership_upsert"));

  auto prof = repo->Client->From("user_profile");
  // Moves straight to phase2, since someone joining an existing tenant has no tenant details to
  // supply. An earlier tenant, dealership and role on the profile are overwritten.
  prof.Update(Json{{"tenant_id", tenantID},
                   {"primary_dealership_id", primary ? Json(*primary) : Json(nullptr)},
                   {"role", role},
                   {"onboarding_phase", "phase2"}})
      .Eq("id", userID)
      .WithCancel(c);
  auto linked = co_await prof.Execute();
  if (!linked) co_return Fail(linked.error().Wrap("profile_update"));

  if (inviteCode) {
    // Comes after both required writes, so a join that failed before this point leaves the invite
    // usable for another try. It carries the same timestamp as joined_at.
    auto use = repo->Client->From("tenant_invite");
    use.Update(Json{{"used_at", at}, {"used_by", userID}}).Eq("code", *inviteCode).WithCancel(c);
    (void)co_await use.Execute();  // the join stands even if the mark fails
  }
  co_return JoinExistingTenantResponse{tenantID, primary, role};
}

// ---- chat seed and completion ----

Task<SeedChatResponse> OnboardingService::SeedChat(Cancel c, std::string userID, SeedChatInput in) const {
  // Reports trouble as a reason in the response and not as an error, so the caller can carry on
  // without the greeting.
  auto look = repo->Client->From("user_profile");
  look.Select("tenant_id,onboarding_phase").Eq("id", userID).WithCancel(c);
  auto profile = co_await look.Execute();
  if (!profile) co_return SeedChatResponse{false, "profile_lookup_failed", std::nullopt};
  auto tenant = text(firstRow(*profile), "tenant_id");
  if (!given(tenant)) co_return SeedChatResponse{false, "no_tenant", std::nullopt};

  // The id is derived from the session key, so a repeated call with that key looks up the same
  // session and answers "already_seeded" without adding a second greeting.
  std::string sessionID = ids::UUIDFromName(in.SessionKey);
  std::string at = nowTimestamp();

  auto sel = repo->Client->From("ai_chat_session");
  sel.Select("id,message_count").Eq("id", sessionID).WithCancel(c);
  auto existing = co_await sel.Execute();
  // Only a row that was found stops the seeding; if this look-up fails, the insert is still tried.
  if (existing && firstRow(*existing)) co_return SeedChatResponse{false, "already_seeded", sessionID};

  std::string greeting(kGreeting);
  // message_count has to agree with the length of messages. The greeting has 109 code points, so
  // the preview currently holds all of it; the limit of 120 matters once the text grows.
  Json row = {{"id", sessionID},
              {"tenant_id", std::string(text::TrimUnicodeSpace(*tenant))},
              {"user_id", userID},
              {"title", "Onboarding"},
              {"preview", truncateRunes(greeting, 120)},
              {"message_count", 1},
              {"messages", Json::array({Json{{"role", "assistant"}, {"content", greeting}, {"createdAt", at}}})},
              {"created_at", at},
              {"last_modified", at}};
  auto ins = repo->Client->From("ai_chat_session");
  ins.Insert(row).WithCancel(c);
  auto done = co_await ins.Execute();
  if (!done) co_return SeedChatResponse{false, "insert_failed", std::nullopt};
  co_return SeedChatResponse{true, std::nullopt, sessionID};
}

Task<Result<CompleteResponse>> OnboardingService::Complete(Cancel c, std::string userID, CompleteInput in) const {
  auto look = repo->Client->From("user_profile");
  look.Select("id").Eq("id", userID).WithCancel(c);
  auto profile = co_await look.Execute();
  // The row is checked first because a PostgREST update that matches no row still succeeds, and
  // completion would be reported for a user without a profile.
  if (!profile || !firstRow(*profile)) co_return Fail("profile_not_found");

  std::string at = nowTimestamp();
  auto upd = repo->Client->From("user_profile");
  upd.Update(Json{{"onboarding_completed_at", at}, {"onboarding_phase", "complete"}, {"onboarding_summary_md", in.SummaryMd}})
      .Eq("id", userID)
      .WithCancel(c);
  auto done = co_await upd.Execute();
  if (!done) co_return Fail(done.error().Wrap("profile_complete"));

  auto reload = repo->Client->From("user_profile");
  reload.Select("tenant_id").Eq("id", userID).WithCancel(c);
  auto again = co_await reload.Execute();
  const Json* row = again ? firstRow(*again) : nullptr;
  // The completion is already stored at this point, so this error does not undo it. Calling again
  // is possible and writes a new completion time.
  if (!row) co_return Fail("profile_reload_failed");
  // A user without a tenant can complete as well; then there is just no tenant to mark. Both rows
  // get the same timestamp.
  if (auto t = text(row, "tenant_id"); given(t)) {
    auto ten = repo->Client->From("tenant");
    ten.Update(Json{{"onboarding_completed_at", at}}).Eq("id", std::string(text::TrimUnicodeSpace(*t))).WithCancel(c);
    (void)co_await ten.Execute();  // the tenant's mark is best effort
  }
  co_return CompleteResponse{"/dashboard"};
}

}  // namespace tw::onboarding
