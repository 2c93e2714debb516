-- Local stand-in for the hosted project's database: roles, the auth schema,
-- the application tables with row-level security, and the remote procedures.
-- Loaded once into a fresh cluster by `devstack/stack up`.

\set ON_ERROR_STOP 1

-- extensions live outside the exposed schema, as on the hosted project
create schema if not exists extensions;
create extension if not exists pgcrypto with schema extensions;

-- Roles as the hosted project has them. The gateway logs in as
-- "authenticator" and switches to one of the three per request.
do $$
begin
  if not exists (select 1 from pg_roles where rolname = 'anon') then
    create role anon nologin noinherit;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'authenticated') then
    create role authenticated nologin noinherit;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'service_role') then
    create role service_role nologin noinherit bypassrls;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'supabase_auth_admin') then
    create role supabase_auth_admin nologin noinherit bypassrls;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'authenticator') then
    create role authenticator login noinherit;
  end if;
end
$$;
grant anon, authenticated, service_role, supabase_auth_admin to authenticator;

-- ---------------------------------------------------------------------------
-- auth schema (the slice of GoTrue's schema the stack needs)
-- ---------------------------------------------------------------------------
create schema if not exists auth;

create table auth.users (
  id                   uuid primary key default gen_random_uuid(),
  aud                  text not null default 'authenticated',
  role                 text not null default 'authenticated',
  email                text unique,
  encrypted_password   text,
  email_confirmed_at   timestamptz,
  phone                text,
  raw_app_meta_data    jsonb not null default '{"provider": "email", "providers": ["email"]}',
  raw_user_meta_data   jsonb not null default '{}',
  last_sign_in_at      timestamptz,
  banned_until         timestamptz,
  is_anonymous         boolean not null default false,
  created_at           timestamptz not null default now(),
  updated_at           timestamptz not null default now()
);

create table auth.sessions (
  id          uuid primary key default gen_random_uuid(),
  user_id     uuid not null references auth.users (id) on delete cascade,
  created_at  timestamptz not null default now()
);

-- Every change of a user or a session is announced (channel auth_changes,
-- payload "u:<id>", "s:<id>" or "*"), so that the gateway's cache of the rows the
-- user check reads stays exact whoever writes them.
create or replace function auth.announce_change() returns trigger
language plpgsql as $$
declare
  kind text := case tg_table_name when 'users' then 'u:' else 's:' end;
begin
  if tg_op = 'TRUNCATE' then
    perform pg_notify('auth_changes', '*');
    return null;
  end if;
  if tg_op in ('UPDATE', 'DELETE') then
    perform pg_notify('auth_changes', kind || old.id::text);
  end if;
  if tg_op in ('INSERT', 'UPDATE') then
    perform pg_notify('auth_changes', kind || new.id::text);
  end if;
  return null;
end
$$;
create trigger announce_change after insert or update or delete on auth.users
  for each row execute function auth.announce_change();
create trigger announce_change_all after truncate on auth.users
  for each statement execute function auth.announce_change();
create trigger announce_change after insert or update or delete on auth.sessions
  for each row execute function auth.announce_change();
create trigger announce_change_all after truncate on auth.sessions
  for each statement execute function auth.announce_change();

create table auth.refresh_tokens (
  token       text primary key,
  session_id  uuid not null references auth.sessions (id) on delete cascade,
  revoked     boolean not null default false,
  created_at  timestamptz not null default now()
);

-- The claims PostgREST puts into request.jwt.claims, read the way Supabase does.
create or replace function auth.jwt() returns jsonb
language sql stable as $$
  select coalesce(
    nullif(current_setting('request.jwt.claim', true), ''),
    nullif(current_setting('request.jwt.claims', true), '')
  )::jsonb
$$;

create or replace function auth.uid() returns uuid
language sql stable as $$
  select coalesce(
    nullif(current_setting('request.jwt.claim.sub', true), ''),
    (nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'sub')
  )::uuid
$$;

create or replace function auth.role() returns text
language sql stable as $$
  select coalesce(
    nullif(current_setting('request.jwt.claim.role', true), ''),
    (nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'role')
  )::text
$$;

create or replace function auth.email() returns text
language sql stable as $$
  select coalesce(
    nullif(current_setting('request.jwt.claim.email', true), ''),
    (nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'email')
  )::text
$$;

grant usage on schema auth to anon, authenticated, service_role, supabase_auth_admin;
grant execute on all functions in schema auth to anon, authenticated, service_role;
grant all on all tables in schema auth to supabase_auth_admin;
grant usage on schema extensions to anon, authenticated, service_role, supabase_auth_admin;

-- ---------------------------------------------------------------------------
-- public schema
-- ---------------------------------------------------------------------------

-- Run-list import (service role only: rows carry no tenant)
create table public.import_flows (
  import_flow_id  uuid primary key default gen_random_uuid(),
  flow_name       text not null default '',
  flow_json       jsonb not null default '{}',
  created_at      timestamptz not null default now()
);

create table public.runlists (
  runlist_id    uuid primary key default gen_random_uuid(),
  auction_id    text not null,
  auction_date  date,
  name          text,
  status        text not null default 'pending',
  created_at    timestamptz not null default now()
);

create table public.cars (
  car_id          uuid primary key default gen_random_uuid(),
  vin             text not null default '',
  make            text not null default '',
  model           text not null default '',
  year            bigint not null default 0,
  trim            text not null default '',
  exterior_color  text not null default '',
  odometer        bigint not null default 0,
  transmission    text not null default '',
  engine          text not null default '',
  details         text not null default '',
  body_style      text not null default '',
  doors           bigint not null default 0,
  created_at      timestamptz not null default now()
);

create table public.runlist_cars (
  runlist_id  uuid not null references public.runlists (runlist_id) on delete cascade,
  car_id      uuid not null references public.cars (car_id) on delete cascade,
  created_at  timestamptz not null default now(),
  primary key (runlist_id, car_id)
);

-- Tenancy
create table public.tenant (
  id                       uuid primary key default gen_random_uuid(),
  name                     text not null unique,
  email                    text,
  address                  text,
  phone                    text,
  subscription_plan        text not null default 'free',
  is_active                boolean not null default true,
  onboarding_completed_at  timestamptz,
  created_at               timestamptz not null default now(),
  updated_at               timestamptz not null default now()
);

create table public.dealership (
  dealership_id  uuid primary key default gen_random_uuid(),
  tenant_id      uuid not null references public.tenant (id) on delete cascade,
  name           text not null,
  address        text,
  phone          text,
  created_at     timestamptz not null default now()
);
create index on public.dealership (tenant_id);

create table public.user_profile (
  id                       uuid primary key references auth.users (id) on delete cascade,
  email                    text,
  display_name             text,
  first_name               text,
  last_name                text,
  role                     text,
  onboarding_phase         text,
  tenant_id                uuid references public.tenant (id) on delete set null,
  primary_dealership_id    uuid references public.dealership (dealership_id) on delete set null,
  secondary_dealerships    jsonb not null default '[]',
  total_xp                 integer not null default 0,
  current_level            integer not null default 1,
  onboarding_completed_at  timestamptz,
  onboarding_summary_md    text,
  created_at               timestamptz not null default now(),
  updated_at               timestamptz not null default now()
);
create index on public.user_profile (tenant_id);

create table public.user_onboarding_progress (
  id            uuid primary key default gen_random_uuid(),
  user_id       uuid not null references auth.users (id) on delete cascade,
  tenant_id     uuid references public.tenant (id) on delete set null,
  journey       text not null,
  step_key      text not null,
  metadata      jsonb not null default '{}',
  completed_at  timestamptz,
  created_at    timestamptz not null default now(),
  unique (user_id, journey, step_key)
);

-- One membership per user and tenant; the key is the pair so that an upsert
-- without on_conflict merges into the existing membership.
create table public.tenant_users (
  user_id    uuid not null references auth.users (id) on delete cascade,
  tenant_id  uuid not null references public.tenant (id) on delete cascade,
  role       text not null default 'member',
  status     text not null default 'active',
  joined_at  timestamptz not null default now(),
  primary key (user_id, tenant_id)
);
create index on public.tenant_users (tenant_id);

create table public.tenant_invite (
  id          uuid primary key default gen_random_uuid(),
  code        text not null unique,
  tenant_id   uuid not null references public.tenant (id) on delete cascade,
  role        text,
  email       text,
  expires_at  timestamptz,
  used_at     timestamptz,
  used_by     uuid,
  created_by  uuid,
  created_at  timestamptz not null default now()
);

create table public.ai_chat_session (
  id             uuid primary key,
  tenant_id      uuid references public.tenant (id) on delete cascade,
  user_id        uuid not null,
  title          text,
  preview        text,
  message_count  integer not null default 0,
  messages       jsonb not null default '[]',
  created_at     timestamptz not null default now(),
  last_modified  timestamptz not null default now()
);

create table public.demand_category_config (
  id            uuid primary key default gen_random_uuid(),
  tenant_id     uuid not null references public.tenant (id) on delete cascade,
  category_key  text not null,
  display_name  text,
  target        integer,
  keywords      jsonb,
  sort_order    integer,
  is_active     boolean not null default true,
  comments      text,
  created_at    timestamptz not null default now(),
  unique (tenant_id, category_key)
);

-- Inventory
create table public.inventory_car (
  id                   uuid primary key default gen_random_uuid(),
  tenant_id            uuid not null references public.tenant (id) on delete cascade,
  dealership_id        uuid references public.dealership (dealership_id) on delete set null,
  stock_number         text,
  vin                  text not null default '',
  year                 integer,
  make                 text,
  model                text,
  trim                 text,
  body_style           text,
  exterior_color       text,
  odometer             integer,
  asking_price         numeric(12, 2),
  demand_category_key  text,
  is_wholesale         boolean not null default false,
  status               text not null default 'available',
  acquired_at          timestamptz,
  created_at           timestamptz not null default now(),
  updated_at           timestamptz not null default now()
);
create index on public.inventory_car (tenant_id, dealership_id);

create table public.vehicle_recon_intake_inspection (
  id                uuid primary key default gen_random_uuid(),
  tenant_id         uuid not null references public.tenant (id) on delete cascade,
  dealership_id     uuid references public.dealership (dealership_id) on delete set null,
  inventory_car_id  uuid references public.inventory_car (id) on delete set null,
  status            text not null default 'open',
  notes             text,
  created_by        uuid,
  created_at        timestamptz not null default now()
);

create table public.inventory_photo (
  id                uuid primary key default gen_random_uuid(),
  tenant_id         uuid not null references public.tenant (id) on delete cascade,
  inventory_car_id  uuid not null references public.inventory_car (id) on delete cascade,
  url               text,
  label             text,
  sort_order        integer not null default 0,
  is_main           boolean not null default false,
  is_public         boolean not null default true,
  created_by        uuid,
  status            text not null default 'pending',
  object_key        text,
  file_size_bytes   bigint,
  storage_etag      text,
  width_px          integer,
  height_px         integer,
  created_at        timestamptz not null default now(),
  updated_at        timestamptz not null default now(),
  -- two concurrent presigns of one car may pick the same next position;
  -- the key turns that race into a 409 the server can retry on
  unique (inventory_car_id, sort_order)
);

create table public.inspection_photo_attachment (
  id              uuid primary key default gen_random_uuid(),
  tenant_id       uuid not null references public.tenant (id) on delete cascade,
  inspection_id   uuid not null references public.vehicle_recon_intake_inspection (id) on delete cascade,
  filename        text,
  mime_type       text,
  created_by      uuid,
  status          text not null default 'pending',
  object_key      text,
  size_kb         bigint,
  storage_etag    text,
  width_px        integer,
  height_px       integer,
  created_at      timestamptz not null default now(),
  updated_at      timestamptz not null default now()
);

-- Embeddings arrive as JSON array text (the way a pgvector column reads them);
-- the array form is derived so that SQL can compute similarities.
create or replace function public.vector_from_json(v text) returns real[]
language sql immutable parallel safe as $$
  select case
    when v is null or btrim(v) = '' then null
    else array(select e::real
               from json_array_elements_text(v::json) with ordinality as t(e, i)
               order by i)
  end
$$;

create table public.inventory_car_embedding (
  id                uuid primary key default gen_random_uuid(),
  inventory_car_id  uuid not null unique references public.inventory_car (id) on delete cascade,
  tenant_id         uuid not null references public.tenant (id) on delete cascade,
  text_content      text not null default '',
  embedding         text,
  embedding_vector  real[] generated always as (public.vector_from_json(embedding)) stored,
  text_search       tsvector not null default ''::tsvector,
  provider          text,
  model             text,
  created_at        timestamptz not null default now(),
  updated_at        timestamptz not null default now()
);
create index on public.inventory_car_embedding (tenant_id);
create index on public.inventory_car_embedding using gin (text_search);

create table public.ai_skill (
  id                  uuid primary key default gen_random_uuid(),
  tenant_id           uuid references public.tenant (id) on delete cascade,
  scope               text not null default 'tenant',
  slug                text not null,
  name                text not null,
  description         text,
  instructions_md     text,
  trigger_conditions  text,
  enabled             boolean not null default true,
  created_by_user_id  uuid,
  updated_by_user_id  uuid,
  created_at          timestamptz not null default now(),
  updated_at          timestamptz not null default now()
);

create table public.ai_notification (
  id             uuid primary key default gen_random_uuid(),
  tenant_id      uuid not null references public.tenant (id) on delete cascade,
  user_id        uuid not null,
  dealership_id  uuid,
  type           text not null,
  title          text not null,
  body           text,
  action_url     text,
  metadata       jsonb not null default '{}',
  read_at        timestamptz,
  created_by     uuid,
  updated_by     uuid,
  created_at     timestamptz not null default now(),
  updated_at     timestamptz not null default now()
);

-- ---------------------------------------------------------------------------
-- Grants like the hosted project: the API roles may touch every table and
-- row-level security decides which rows.
-- ---------------------------------------------------------------------------
grant usage on schema public to anon, authenticated, service_role;
grant all on all tables in schema public to anon, authenticated, service_role;
grant all on all sequences in schema public to anon, authenticated, service_role;
grant execute on all functions in schema public to anon, authenticated, service_role;

-- Tenants the caller is an active member of. SECURITY DEFINER so that the
-- policies of tenant_users do not recurse into themselves.
create or replace function public.current_user_tenant_ids() returns setof uuid
language sql stable security definer set search_path = public as $$
  select tu.tenant_id from public.tenant_users tu
  where tu.user_id = auth.uid() and tu.status = 'active'
$$;
revoke execute on function public.current_user_tenant_ids() from public;
grant execute on function public.current_user_tenant_ids() to authenticated, service_role;

do $$
declare t text;
begin
  foreach t in array array[
    'import_flows', 'runlists', 'cars', 'runlist_cars', 'tenant', 'dealership',
    'user_profile', 'user_onboarding_progress', 'tenant_users', 'tenant_invite',
    'ai_chat_session', 'demand_category_config', 'inventory_car',
    'vehicle_recon_intake_inspection', 'inventory_photo',
    'inspection_photo_attachment', 'inventory_car_embedding', 'ai_skill',
    'ai_notification']
  loop
    execute format('alter table public.%I enable row level security', t);
  end loop;
  -- tables whose rows belong to one tenant: members see and change them
  foreach t in array array[
    'dealership', 'demand_category_config', 'inventory_car',
    'vehicle_recon_intake_inspection', 'inventory_photo',
    'inspection_photo_attachment', 'inventory_car_embedding']
  loop
    execute format(
      'create policy tenant_members on public.%I for all to authenticated '
      'using (tenant_id in (select public.current_user_tenant_ids())) '
      'with check (tenant_id in (select public.current_user_tenant_ids()))', t);
  end loop;
end
$$;

-- import_flows, runlists, cars, runlist_cars: no policy, so only the service role.

create policy members_read on public.tenant for select to authenticated
  using (id in (select public.current_user_tenant_ids()));

create policy own_or_colleague_read on public.user_profile for select to authenticated
  using (id = auth.uid() or tenant_id in (select public.current_user_tenant_ids()));
-- a user may re-point their own profile only at tenants they belong to
create policy own_update on public.user_profile for update to authenticated
  using (id = auth.uid())
  with check (id = auth.uid()
              and (tenant_id is null or tenant_id in (select public.current_user_tenant_ids())));
create policy own_insert on public.user_profile for insert to authenticated
  with check (id = auth.uid() and tenant_id is null);

create policy own_rows on public.user_onboarding_progress for all to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());

create policy own_or_tenant_read on public.tenant_users for select to authenticated
  using (user_id = auth.uid() or tenant_id in (select public.current_user_tenant_ids()));

create policy members_read on public.tenant_invite for select to authenticated
  using (tenant_id in (select public.current_user_tenant_ids()));

create policy own_sessions on public.ai_chat_session for all to authenticated
  using (user_id = auth.uid() and tenant_id in (select public.current_user_tenant_ids()))
  with check (user_id = auth.uid() and tenant_id in (select public.current_user_tenant_ids()));

create policy global_or_member_read on public.ai_skill for select to authenticated
  using ((scope = 'global' and tenant_id is null)
         or tenant_id in (select public.current_user_tenant_ids()));

create policy own_notifications on public.ai_notification for select to authenticated
  using (user_id = auth.uid() and tenant_id in (select public.current_user_tenant_ids()));

-- ---------------------------------------------------------------------------
-- Remote procedures
-- ---------------------------------------------------------------------------

create or replace function public.cosine_similarity(a real[], b real[]) returns double precision
language sql immutable parallel safe as $$
  select case
    when coalesce(sum(x::float8 * x), 0) = 0 or coalesce(sum(y::float8 * y), 0) = 0 then 0
    else sum(x::float8 * y) / (sqrt(sum(x::float8 * x)) * sqrt(sum(y::float8 * y)))
  end
  from unnest(a, b) as t(x, y)
  where x is not null and y is not null
$$;

-- Any word of the query may match (plainto_tsquery would demand all of them).
create or replace function public.or_tsquery(q text) returns tsquery
language sql immutable parallel safe as $$
  select case
    when btrim(coalesce(q, '')) = '' then null
    else nullif(replace(plainto_tsquery('english', q)::text, ' & ', ' | '), '')::tsquery
  end
$$;

create or replace function public.update_car_embedding_fts(
  car_id uuid,
  p_year text default '',
  p_make text default '',
  p_model text default '',
  p_trim text default '',
  p_body_style text default ''
) returns void
language sql volatile as $$
  update public.inventory_car_embedding e
  set text_search =
        setweight(to_tsvector('simple', coalesce(p_year, '')), 'A')
     || setweight(to_tsvector('english', coalesce(p_make, '')), 'A')
     || setweight(to_tsvector('english', coalesce(p_model, '')), 'A')
     || setweight(to_tsvector('english', coalesce(p_trim, '')), 'B')
     || setweight(to_tsvector('english', coalesce(p_body_style, '')), 'B')
     || setweight(to_tsvector('english', coalesce(e.text_content, '')), 'C'),
      updated_at = now()
  where e.inventory_car_id = update_car_embedding_fts.car_id
$$;

-- Semantic (cosine) and lexical (full text) ranks fused by reciprocal rank.
create or replace function public.hybrid_search_cars(
  query_embedding text,
  query_text text,
  match_tenant_id uuid,
  match_dealership_id uuid,
  match_count integer default 20,
  semantic_weight double precision default 1,
  lexical_weight double precision default 1,
  rrf_k integer default 60
) returns table (
  inventory_car_id uuid,
  rrf_score double precision,
  semantic_rank bigint,
  lexical_rank bigint,
  cosine_similarity double precision,
  fts_rank double precision,
  text_content text
)
language sql stable as $$
  with q as (
    select public.vector_from_json(query_embedding) as v,
           public.or_tsquery(query_text) as tq
  ),
  cand as (
    select e.inventory_car_id as car, e.embedding_vector as vec, e.text_search as ts,
           e.text_content as txt
    from public.inventory_car_embedding e
    join public.inventory_car c on c.id = e.inventory_car_id
    where c.tenant_id = match_tenant_id and c.dealership_id = match_dealership_id
  ),
  sem as (
    select cand.car, public.cosine_similarity(cand.vec, q.v) as cos
    from cand, q
    where cand.vec is not null and q.v is not null
  ),
  sem_r as (
    select car, cos, row_number() over (order by cos desc, car) as r from sem
  ),
  lex as (
    select cand.car, ts_rank_cd(cand.ts, q.tq)::float8 as fr
    from cand, q
    where q.tq is not null and cand.ts @@ q.tq
  ),
  lex_r as (
    select car, fr, row_number() over (order by fr desc, car) as r from lex
  ),
  fused as (
    select coalesce(s.car, l.car) as car, s.r as sr, l.r as lr, s.cos, l.fr,
           coalesce(semantic_weight / (rrf_k + s.r), 0)
         + coalesce(lexical_weight / (rrf_k + l.r), 0) as score
    from sem_r s full outer join lex_r l on s.car = l.car
  )
  select f.car, f.score, f.sr, f.lr, f.cos, f.fr, cand.txt
  from fused f join cand on cand.car = f.car
  where f.score > 0
  order by f.score desc, f.car
  limit greatest(coalesce(match_count, 0), 0)
$$;

-- One semantic and one lexical ranking per category query; each car's demand
-- score is the gap-weighted sum of its per-category fused scores.
create or replace function public.demand_matrix_search(
  p_embeddings text,
  p_texts text[],
  p_gap_weights double precision[],
  match_tenant_id uuid,
  match_dealership_id uuid,
  match_count integer default 50,
  rrf_k integer default 60
) returns table (
  inventory_car_id uuid,
  demand_score double precision,
  text_content text,
  category_scores jsonb
)
language sql stable as $$
  with emb as (
    select (t.i - 1)::int as pos, public.vector_from_json(t.v::text) as v
    from json_array_elements(coalesce(nullif(btrim(p_embeddings), ''), '[]')::json)
         with ordinality as t(v, i)
  ),
  cats as (
    select (i - 1)::int as pos, public.or_tsquery(p_texts[i]) as tq,
           coalesce(p_gap_weights[i], 0)::float8 as w
    from generate_subscripts(p_texts, 1) as i
  ),
  depth as (select greatest(coalesce(match_count, 0), 20) as n),
  cand as (
    select e.inventory_car_id as car, e.embedding_vector as vec, e.text_search as ts,
           e.text_content as txt
    from public.inventory_car_embedding e
    join public.inventory_car c on c.id = e.inventory_car_id
    where c.tenant_id = match_tenant_id and c.dealership_id = match_dealership_id
  ),
  sem as (
    select c.pos, cand.car,
           row_number() over (partition by c.pos
                              order by public.cosine_similarity(cand.vec, e.v) desc, cand.car) as r
    from cats c join emb e on e.pos = c.pos cross join cand
    where cand.vec is not null and e.v is not null
  ),
  lex as (
    select c.pos, cand.car,
           row_number() over (partition by c.pos
                              order by ts_rank_cd(cand.ts, c.tq) desc, cand.car) as r
    from cats c cross join cand
    where c.tq is not null and cand.ts @@ c.tq
  ),
  pairs as (
    select coalesce(s.pos, l.pos) as pos, coalesce(s.car, l.car) as car, s.r as sr, l.r as lr
    from sem s full outer join lex l on s.pos = l.pos and s.car = l.car
  ),
  scored as (
    select p.car, p.pos, p.sr, p.lr, c.w,
           coalesce(1.0::float8 / (rrf_k + p.sr), 0) + coalesce(1.0::float8 / (rrf_k + p.lr), 0) as rrf
    from pairs p join cats c on c.pos = p.pos, depth
    where coalesce(p.sr, depth.n + 1) <= depth.n or coalesce(p.lr, depth.n + 1) <= depth.n
  ),
  agg as (
    select car, sum(w * rrf) as demand,
           jsonb_object_agg(pos::text, jsonb_build_object(
             'rrf_score', rrf, 'semantic_rank', sr, 'lexical_rank', lr, 'contribution', w * rrf)) as cs
    from scored
    group by car
  )
  select agg.car, agg.demand, cand.txt, agg.cs
  from agg join cand on cand.car = agg.car
  where agg.demand > 0
  order by agg.demand desc, agg.car
  limit greatest(coalesce(match_count, 0), 0)
$$;

grant execute on all functions in schema public to anon, authenticated, service_role;
revoke execute on function public.current_user_tenant_ids() from anon;
