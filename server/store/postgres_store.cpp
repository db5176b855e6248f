#include "server/store/postgres_store.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/text.hpp"
#include "server/store/store_parts.hpp"

namespace vesk::server {
namespace {

using SteadyTime = std::chrono::steady_clock;

// What one sweep statement deletes at most; the sweep goes on round after
// round until a round finds less.
constexpr int kSweepRound = 256;
// The stored-bytes total is spread over this many rows, each secret
// counted in the row its key picks, so that puts and deletes of different
// secrets seldom wait for each other's row lock.
constexpr int kTotalsSlots = 64;
// Releases run in one transaction at most; more wait for the next.
constexpr std::size_t kReleaseBatch = 256;
// How much longer than the database's own statement deadline the client
// waits before it gives the connection up: the database's refusal, when it
// can still send one, comes first.
constexpr std::int64_t kClientMarginMillis = 1000;

// The schema, one version after another. A version is never changed once
// released: a change is a new version. Each runs in the transaction that
// records it, under a lock that only one instance holds at a time.
//
// Times are decided by the database's clock; `p_now`, a test's clock in
// milliseconds, replaces it where given. A burning secret is stored with one
// view. Pieces are stored out of line and uncompressed: sealed bytes do not
// compress, and trying costs time on every write.
constexpr std::array<const char*, 7> kMigrations = {
    R"sql(
CREATE TABLE vesk_secrets (
  key bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text NOT NULL UNIQUE,
  size bigint NOT NULL,
  available_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  views_left bigint NOT NULL,
  in_flight bigint NOT NULL DEFAULT 0,
  lease_until timestamptz NOT NULL DEFAULT '-infinity');
CREATE INDEX vesk_secrets_expiry ON vesk_secrets (expires_at);
CREATE INDEX vesk_secrets_leased ON vesk_secrets (lease_until) WHERE in_flight > 0;
CREATE INDEX vesk_secrets_used_up ON vesk_secrets (key) WHERE views_left = 0 AND in_flight = 0;

CREATE TABLE vesk_chunks (
  secret bigint NOT NULL,
  idx integer NOT NULL,
  bytes bytea NOT NULL,
  PRIMARY KEY (secret, idx));
ALTER TABLE vesk_chunks ALTER COLUMN bytes SET STORAGE EXTERNAL;

CREATE TABLE vesk_totals (
  slot integer PRIMARY KEY,
  stored_bytes bigint NOT NULL);
INSERT INTO vesk_totals SELECT slot, 0 FROM generate_series(0, 63) AS slot;

CREATE FUNCTION vesk_now(p_now bigint) RETURNS timestamptz LANGUAGE sql STABLE AS $$
  SELECT coalesce(timestamptz 'epoch' + p_now * interval '1 millisecond', now())
$$;

CREATE FUNCTION vesk_ms(t timestamptz) RETURNS bigint LANGUAGE sql IMMUTABLE AS $$
  SELECT floor(extract(epoch FROM t) * 1000)::bigint
$$;

CREATE FUNCTION vesk_remove(p_key bigint, p_size bigint) RETURNS void LANGUAGE sql AS $$
  DELETE FROM vesk_chunks WHERE secret = p_key;
  DELETE FROM vesk_secrets WHERE key = p_key;
  UPDATE vesk_totals SET stored_bytes = stored_bytes - p_size WHERE slot = p_key % 64;
$$;

CREATE FUNCTION vesk_put(p_id text, p_size bigint, p_available_in bigint, p_expires_in bigint,
                         p_views bigint, p_quota bigint, p_first bytea, p_now bigint,
                         OUT o_key bigint, OUT o_stored bigint) LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
BEGIN
  IF p_quota > 0 THEN
    SELECT coalesce(sum(stored_bytes), 0) INTO o_stored FROM vesk_totals;
    IF o_stored + p_size > p_quota THEN
      RETURN;
    END IF;
  END IF;
  INSERT INTO vesk_secrets (id, size, available_at, expires_at, views_left)
    VALUES (p_id, p_size, t + p_available_in * interval '1 second',
            t + p_expires_in * interval '1 second', p_views)
    RETURNING key INTO o_key;
  INSERT INTO vesk_chunks (secret, idx, bytes) VALUES (o_key, 0, p_first);
  UPDATE vesk_totals SET stored_bytes = stored_bytes + p_size WHERE slot = o_key % 64;
END $$;

-- o_kind: 0 gone, 1 leased, 2 not available yet.
CREATE FUNCTION vesk_open(p_id text, p_lease_ms bigint, p_now bigint,
                          OUT o_kind integer, OUT o_key bigint, OUT o_size bigint,
                          OUT o_views_left bigint, OUT o_expires_at bigint,
                          OUT o_available_at bigint) LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
  s vesk_secrets%ROWTYPE;
BEGIN
  o_kind := 0;
  -- Most opens of a secret in demand find it used up or not open yet: they
  -- answer without waiting for its row lock. Only a lease or a delete
  -- takes the lock, and looks again under it.
  SELECT * INTO s FROM vesk_secrets WHERE id = p_id;
  IF NOT FOUND OR (t < s.expires_at AND (t < s.available_at OR s.views_left <= 0)) THEN
    IF FOUND AND t < s.available_at THEN
      o_kind := 2;
      o_available_at := vesk_ms(s.available_at);
    END IF;
    RETURN;
  END IF;
  SELECT * INTO s FROM vesk_secrets WHERE id = p_id FOR UPDATE;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  IF t >= s.expires_at THEN
    -- A view still being written keeps its blob until its lease is over.
    IF s.in_flight = 0 OR s.lease_until <= t THEN
      PERFORM vesk_remove(s.key, s.size);
    END IF;
    RETURN;
  END IF;
  IF t < s.available_at THEN
    o_kind := 2;
    o_available_at := vesk_ms(s.available_at);
    RETURN;
  END IF;
  -- Views out on lease are counted already.
  IF s.views_left <= 0 THEN
    RETURN;
  END IF;
  UPDATE vesk_secrets
     SET views_left = views_left - 1, in_flight = in_flight + 1,
         lease_until = greatest(lease_until, t + p_lease_ms * interval '1 millisecond')
   WHERE key = s.key;
  o_kind := 1;
  o_key := s.key;
  o_size := s.size;
  o_views_left := s.views_left - 1;
  o_expires_at := vesk_ms(s.expires_at);
END $$;

CREATE FUNCTION vesk_settle(p_key bigint, p_id text, p_delivered boolean, p_now bigint)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
  s vesk_secrets%ROWTYPE;
BEGIN
  SELECT * INTO s FROM vesk_secrets WHERE key = p_key AND id = p_id FOR UPDATE;
  -- Gone, or a sweep has ended every lease as delivered already.
  IF NOT FOUND OR s.in_flight <= 0 THEN
    RETURN;
  END IF;
  -- A lease that ran out counts as delivered: a give-back that comes later
  -- could otherwise hand out a view that a sweep has counted.
  IF NOT p_delivered AND s.lease_until > t THEN
    s.views_left := s.views_left + 1;
  END IF;
  s.in_flight := s.in_flight - 1;
  IF s.in_flight = 0 AND (s.views_left = 0 OR t >= s.expires_at) THEN
    PERFORM vesk_remove(s.key, s.size);
  ELSE
    UPDATE vesk_secrets SET in_flight = s.in_flight, views_left = s.views_left WHERE key = s.key;
  END IF;
END $$;

-- One round: ends leases that ran out, then deletes up to p_batch used-up
-- and up to p_batch expired secrets. Rows that an open or a settle holds
-- are skipped, never waited for; another instance's sweep is not waited
-- for either.
CREATE FUNCTION vesk_sweep(p_now bigint, p_batch integer,
                           OUT o_secrets bigint, OUT o_bytes bigint, OUT o_more boolean)
LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
  n bigint;
  b bigint;
BEGIN
  o_secrets := 0;
  o_bytes := 0;
  o_more := false;
  IF NOT pg_try_advisory_xact_lock(hashtext('vesk sweep ' || current_schema())) THEN
    RETURN;
  END IF;
  UPDATE vesk_secrets SET in_flight = 0 WHERE key IN (
    SELECT key FROM vesk_secrets WHERE in_flight > 0 AND lease_until <= t
     LIMIT p_batch FOR UPDATE SKIP LOCKED);
  GET DIAGNOSTICS n = ROW_COUNT;
  o_more := n = p_batch;

  WITH doomed AS (
    SELECT key, size FROM vesk_secrets WHERE views_left = 0 AND in_flight = 0
     LIMIT p_batch FOR UPDATE SKIP LOCKED),
  pieces AS (DELETE FROM vesk_chunks c USING doomed d WHERE c.secret = d.key),
  rows AS (DELETE FROM vesk_secrets s USING doomed d WHERE s.key = d.key),
  totals AS (UPDATE vesk_totals x SET stored_bytes = x.stored_bytes - g.bytes
               FROM (SELECT key % 64 AS slot, sum(size) AS bytes FROM doomed GROUP BY 1) g
              WHERE x.slot = g.slot)
  SELECT count(*), coalesce(sum(size), 0) INTO n, b FROM doomed;
  o_secrets := o_secrets + n;
  o_bytes := o_bytes + b;
  o_more := o_more OR n = p_batch;

  WITH doomed AS (
    SELECT key, size FROM vesk_secrets WHERE expires_at <= t AND in_flight = 0
     LIMIT p_batch FOR UPDATE SKIP LOCKED),
  pieces AS (DELETE FROM vesk_chunks c USING doomed d WHERE c.secret = d.key),
  rows AS (DELETE FROM vesk_secrets s USING doomed d WHERE s.key = d.key),
  totals AS (UPDATE vesk_totals x SET stored_bytes = x.stored_bytes - g.bytes
               FROM (SELECT key % 64 AS slot, sum(size) AS bytes FROM doomed GROUP BY 1) g
              WHERE x.slot = g.slot)
  SELECT count(*), coalesce(sum(size), 0) INTO n, b FROM doomed;
  o_secrets := o_secrets + n;
  o_bytes := o_bytes + b;
  o_more := o_more OR n = p_batch;
END $$;
)sql",
    R"sql(
-- Leases get rows of their own: a view is counted when its lease is
-- released, not when it is handed out. The counters of views out on lease
-- go; a view leased before counts as delivered, as it did then.
DROP FUNCTION vesk_open(text, bigint, bigint);
DROP FUNCTION vesk_settle(bigint, text, boolean, bigint);
DROP FUNCTION vesk_sweep(bigint, integer);
DROP INDEX vesk_secrets_leased;
DROP INDEX vesk_secrets_used_up;
ALTER TABLE vesk_secrets DROP COLUMN in_flight, DROP COLUMN lease_until;
CREATE INDEX vesk_secrets_used_up ON vesk_secrets (key) WHERE views_left <= 0;

-- Found by the handle the server makes of the ticket's digest and the id.
-- A lease in flight has no release time; a released one keeps what its
-- release answered, until the ticket time has passed. Released leases
-- outlive their secret: that is why the row needs no id.
CREATE TABLE vesk_leases (
  handle bytea PRIMARY KEY,
  secret bigint NOT NULL,
  masked_key bytea NOT NULL,
  lease_until timestamptz NOT NULL,
  released_at timestamptz,
  views_left bigint,
  expires_at timestamptz);
CREATE INDEX vesk_leases_secret ON vesk_leases (secret) WHERE released_at IS NULL;
CREATE INDEX vesk_leases_running ON vesk_leases (lease_until) WHERE released_at IS NULL;
CREATE INDEX vesk_leases_released ON vesk_leases (released_at) WHERE released_at IS NOT NULL;

-- A secret goes with its leases in flight (their keys forgotten).
CREATE OR REPLACE FUNCTION vesk_remove(p_key bigint, p_size bigint) RETURNS void LANGUAGE sql AS $$
  DELETE FROM vesk_leases WHERE secret = p_key AND released_at IS NULL;
  DELETE FROM vesk_chunks WHERE secret = p_key;
  DELETE FROM vesk_secrets WHERE key = p_key;
  UPDATE vesk_totals SET stored_bytes = stored_bytes - p_size WHERE slot = p_key % 64;
$$;

-- Leases in flight of a secret at t: how many, and when the first runs out.
CREATE FUNCTION vesk_leased(p_key bigint, t timestamptz, OUT o_count bigint, OUT o_first timestamptz)
LANGUAGE sql STABLE AS $$
  SELECT count(*), min(lease_until) FROM vesk_leases
   WHERE secret = p_key AND released_at IS NULL AND lease_until > t
$$;

-- o_kind: 0 gone, 1 leased, 2 not available yet, 3 every view left leased.
-- Nothing is counted, so the commit need not wait for the disk: a lease
-- lost in a crash only leaves the view free.
CREATE FUNCTION vesk_open(p_id text, p_handle bytea, p_masked bytea, p_lease_ms bigint, p_now bigint,
                          OUT o_kind integer, OUT o_key bigint, OUT o_size bigint,
                          OUT o_views_left bigint, OUT o_expires_at bigint,
                          OUT o_available_at bigint, OUT o_until bigint) LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
  s vesk_secrets%ROWTYPE;
  n bigint;
  first_end timestamptz;
BEGIN
  o_kind := 0;
  PERFORM set_config('synchronous_commit', 'off', true);
  -- Opens of a secret used up or not open yet answer without waiting for
  -- its row lock. A lease or a delete takes the lock, and looks again
  -- under it.
  SELECT * INTO s FROM vesk_secrets WHERE id = p_id;
  IF NOT FOUND OR (t < s.expires_at AND (t < s.available_at OR s.views_left <= 0)) THEN
    IF FOUND AND t < s.available_at THEN
      o_kind := 2;
      o_available_at := vesk_ms(s.available_at);
    END IF;
    RETURN;
  END IF;
  SELECT * INTO s FROM vesk_secrets WHERE id = p_id FOR UPDATE;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  SELECT l.o_count, l.o_first INTO n, first_end FROM vesk_leased(s.key, t) l;
  IF t >= s.expires_at THEN
    -- A view still being written keeps its blob until its lease is over.
    IF n = 0 THEN
      PERFORM vesk_remove(s.key, s.size);
    END IF;
    RETURN;
  END IF;
  IF t < s.available_at THEN
    o_kind := 2;
    o_available_at := vesk_ms(s.available_at);
    RETURN;
  END IF;
  IF s.views_left - n <= 0 THEN
    IF n > 0 THEN
      o_kind := 3;
      o_until := vesk_ms(first_end);
    END IF;
    RETURN;
  END IF;
  INSERT INTO vesk_leases (handle, secret, masked_key, lease_until)
    VALUES (p_handle, s.key, p_masked, t + p_lease_ms * interval '1 millisecond');
  o_kind := 1;
  o_key := s.key;
  o_size := s.size;
  o_views_left := s.views_left - 1;
  o_expires_at := vesk_ms(s.expires_at);
  o_until := vesk_ms(t + p_lease_ms * interval '1 millisecond');
END $$;

-- Releases the leases whose handles p_handles holds (32 bytes each, in the
-- order of their secrets' ids, so that batches running at once take the
-- secrets' locks in one order), one row each, in that order. o_kind: 0
-- unknown, 1 released. A secret's lock is taken before its lease's, as
-- every other writer takes them.
CREATE FUNCTION vesk_release(p_handles bytea, p_ticket_ms bigint, p_now bigint)
RETURNS TABLE (o_kind integer, o_masked bytea, o_views_left bigint, o_expires_at bigint)
LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
  h bytea;
  l vesk_leases%ROWTYPE;
  s vesk_secrets%ROWTYPE;
BEGIN
  FOR i IN 0 .. length(p_handles) / 32 - 1 LOOP
    h := substring(p_handles FROM i * 32 + 1 FOR 32);
    o_kind := 0;
    o_masked := NULL;
    o_views_left := NULL;
    o_expires_at := NULL;
    SELECT * INTO l FROM vesk_leases WHERE handle = h;
    IF FOUND AND l.released_at IS NULL AND l.lease_until > t THEN
      SELECT * INTO s FROM vesk_secrets WHERE key = l.secret FOR UPDATE;
      -- Under the lock, the lease as it is now: released meanwhile,
      -- given back, or still in flight.
      SELECT * INTO l FROM vesk_leases WHERE handle = h FOR UPDATE;
    END IF;
    IF NOT FOUND THEN
      NULL;
    ELSIF l.released_at IS NOT NULL THEN
      -- Released before: the same answer, while the ticket lasts.
      IF t < l.released_at + p_ticket_ms * interval '1 millisecond' THEN
        o_kind := 1;
        o_masked := l.masked_key;
        o_views_left := l.views_left;
        o_expires_at := vesk_ms(l.expires_at);
      END IF;
    ELSIF l.lease_until > t AND s.key = l.secret THEN
      o_kind := 1;
      o_masked := l.masked_key;
      o_views_left := s.views_left - 1;
      o_expires_at := vesk_ms(s.expires_at);
      UPDATE vesk_leases SET released_at = t, views_left = o_views_left, expires_at = s.expires_at
       WHERE handle = h;
      -- The last view (a burning secret has only one): the secret goes
      -- with the view's release.
      IF o_views_left <= 0 THEN
        PERFORM vesk_remove(s.key, s.size);
      ELSE
        UPDATE vesk_secrets SET views_left = o_views_left WHERE key = s.key;
      END IF;
    END IF;
    RETURN NEXT;
  END LOOP;
END $$;

-- Moves a lease in flight's end; like an open, it need not wait for the disk.
CREATE FUNCTION vesk_renew(p_handle bytea, p_lease_ms bigint, p_now bigint) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
BEGIN
  PERFORM set_config('synchronous_commit', 'off', true);
  UPDATE vesk_leases SET lease_until = t + p_lease_ms * interval '1 millisecond'
   WHERE handle = p_handle AND released_at IS NULL AND lease_until > t;
END $$;

-- What is known of a secret at t (o_now), counting nothing.
CREATE FUNCTION vesk_state(p_id text, p_now bigint,
                           OUT o_now bigint, OUT o_available_at bigint, OUT o_expires_at bigint,
                           OUT o_views_left bigint, OUT o_leased bigint, OUT o_first bigint)
LANGUAGE sql STABLE AS $$
  SELECT vesk_ms(vesk_now(p_now)), vesk_ms(s.available_at), vesk_ms(s.expires_at), s.views_left,
         l.o_count, vesk_ms(l.o_first)
    FROM vesk_secrets s, vesk_leased(s.key, vesk_now(p_now)) l
   WHERE s.id = p_id
$$;

-- Deletes a secret; true when it could still be opened (not expired, not
-- used up).
CREATE FUNCTION vesk_delete(p_id text, p_now bigint) RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
  s vesk_secrets%ROWTYPE;
BEGIN
  SELECT * INTO s FROM vesk_secrets WHERE id = p_id FOR UPDATE;
  IF NOT FOUND THEN
    RETURN false;
  END IF;
  PERFORM vesk_remove(s.key, s.size);
  RETURN t < s.expires_at AND s.views_left > 0;
END $$;

-- One round: forgets leases that ran out and released ones past the ticket
-- time, then deletes up to p_batch used-up and up to p_batch expired
-- secrets (not one with a lease in flight). Rows that another call holds
-- are skipped, never waited for; another instance's sweep is not waited
-- for either.
CREATE FUNCTION vesk_sweep(p_now bigint, p_batch integer, p_ticket_ms bigint,
                           OUT o_secrets bigint, OUT o_bytes bigint, OUT o_more boolean)
LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
  n bigint;
  b bigint;
BEGIN
  o_secrets := 0;
  o_bytes := 0;
  o_more := false;
  IF NOT pg_try_advisory_xact_lock(hashtext('vesk sweep ' || current_schema())) THEN
    RETURN;
  END IF;
  DELETE FROM vesk_leases WHERE handle IN (
    SELECT handle FROM vesk_leases WHERE released_at IS NULL AND lease_until <= t
     LIMIT p_batch FOR UPDATE SKIP LOCKED);
  GET DIAGNOSTICS n = ROW_COUNT;
  o_more := n = p_batch;
  DELETE FROM vesk_leases WHERE handle IN (
    SELECT handle FROM vesk_leases WHERE released_at <= t - p_ticket_ms * interval '1 millisecond'
     LIMIT p_batch FOR UPDATE SKIP LOCKED);
  GET DIAGNOSTICS n = ROW_COUNT;
  o_more := o_more OR n = p_batch;

  WITH doomed AS (
    SELECT key, size FROM vesk_secrets WHERE views_left <= 0
     LIMIT p_batch FOR UPDATE SKIP LOCKED),
  leases AS (DELETE FROM vesk_leases l USING doomed d WHERE l.secret = d.key AND l.released_at IS NULL),
  pieces AS (DELETE FROM vesk_chunks c USING doomed d WHERE c.secret = d.key),
  rows AS (DELETE FROM vesk_secrets s USING doomed d WHERE s.key = d.key),
  totals AS (UPDATE vesk_totals x SET stored_bytes = x.stored_bytes - g.bytes
               FROM (SELECT key % 64 AS slot, sum(size) AS bytes FROM doomed GROUP BY 1) g
              WHERE x.slot = g.slot)
  SELECT count(*), coalesce(sum(size), 0) INTO n, b FROM doomed;
  o_secrets := o_secrets + n;
  o_bytes := o_bytes + b;
  o_more := o_more OR n = p_batch;

  WITH doomed AS (
    SELECT key, size FROM vesk_secrets s WHERE expires_at <= t AND views_left > 0
       AND NOT EXISTS (SELECT 1 FROM vesk_leases l
                        WHERE l.secret = s.key AND l.released_at IS NULL AND l.lease_until > t)
     LIMIT p_batch FOR UPDATE SKIP LOCKED),
  leases AS (DELETE FROM vesk_leases l USING doomed d WHERE l.secret = d.key AND l.released_at IS NULL),
  pieces AS (DELETE FROM vesk_chunks c USING doomed d WHERE c.secret = d.key),
  rows AS (DELETE FROM vesk_secrets s USING doomed d WHERE s.key = d.key),
  totals AS (UPDATE vesk_totals x SET stored_bytes = x.stored_bytes - g.bytes
               FROM (SELECT key % 64 AS slot, sum(size) AS bytes FROM doomed GROUP BY 1) g
              WHERE x.slot = g.slot)
  SELECT count(*), coalesce(sum(size), 0) INTO n, b FROM doomed;
  o_secrets := o_secrets + n;
  o_bytes := o_bytes + b;
  o_more := o_more OR n = p_batch;
END $$;
)sql",
    R"sql(
-- Each secret names its owner, an opaque digest of the client that stored
-- it; secrets stored before have none and count for no client's share.
ALTER TABLE vesk_secrets ADD COLUMN owner bytea NOT NULL DEFAULT '\x';
CREATE INDEX vesk_secrets_owner ON vesk_secrets (owner, expires_at);

-- o_key is null when the put is refused: o_client set, over the owner's
-- share (what the owner holds), else over the quota (o_stored).
DROP FUNCTION vesk_put(text, bigint, bigint, bigint, bigint, bigint, bytea, bigint);
CREATE FUNCTION vesk_put(p_id text, p_size bigint, p_available_in bigint, p_expires_in bigint,
                         p_views bigint, p_quota bigint, p_first bytea, p_now bigint,
                         p_owner bytea, p_share bigint,
                         OUT o_key bigint, OUT o_stored bigint, OUT o_client bigint) LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
  held bigint;
BEGIN
  IF p_quota > 0 THEN
    SELECT coalesce(sum(stored_bytes), 0) INTO o_stored FROM vesk_totals;
    IF o_stored + p_size > p_quota THEN
      RETURN;
    END IF;
  END IF;
  IF p_share > 0 AND p_owner <> '\x' THEN
    SELECT coalesce(sum(size), 0) INTO held FROM vesk_secrets
     WHERE owner = p_owner AND expires_at > t AND views_left > 0;
    IF held + p_size > p_share THEN
      o_client := held;
      RETURN;
    END IF;
  END IF;
  INSERT INTO vesk_secrets (id, size, available_at, expires_at, views_left, owner)
    VALUES (p_id, p_size, t + p_available_in * interval '1 second',
            t + p_expires_in * interval '1 second', p_views, p_owner)
    RETURNING key INTO o_key;
  INSERT INTO vesk_chunks (secret, idx, bytes) VALUES (o_key, 0, p_first);
  UPDATE vesk_totals SET stored_bytes = stored_bytes + p_size WHERE slot = o_key % 64;
END $$;
)sql",
    R"sql(
-- Puts of one owner take turns: each waits for the one before it to end,
-- so it counts what that one stored and together they never pass the
-- owner's share (nor the quota: puts of different owners still may, by a
-- secret each). The lock is the transaction's: a put of several pieces
-- holds it until its last piece is committed.
CREATE OR REPLACE FUNCTION vesk_put(p_id text, p_size bigint, p_available_in bigint, p_expires_in bigint,
                                    p_views bigint, p_quota bigint, p_first bytea, p_now bigint,
                                    p_owner bytea, p_share bigint,
                                    OUT o_key bigint, OUT o_stored bigint, OUT o_client bigint)
LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
  held bigint;
BEGIN
  IF p_share > 0 AND p_owner <> '\x' THEN
    PERFORM pg_advisory_xact_lock(hashtext('vesk owner ' || current_schema()), hashtext(encode(p_owner, 'hex')));
  END IF;
  IF p_quota > 0 THEN
    SELECT coalesce(sum(stored_bytes), 0) INTO o_stored FROM vesk_totals;
    IF o_stored + p_size > p_quota THEN
      RETURN;
    END IF;
  END IF;
  IF p_share > 0 AND p_owner <> '\x' THEN
    SELECT coalesce(sum(size), 0) INTO held FROM vesk_secrets
     WHERE owner = p_owner AND expires_at > t AND views_left > 0;
    IF held + p_size > p_share THEN
      o_client := held;
      RETURN;
    END IF;
  END IF;
  INSERT INTO vesk_secrets (id, size, available_at, expires_at, views_left, owner)
    VALUES (p_id, p_size, t + p_available_in * interval '1 second',
            t + p_expires_in * interval '1 second', p_views, p_owner)
    RETURNING key INTO o_key;
  INSERT INTO vesk_chunks (secret, idx, bytes) VALUES (o_key, 0, p_first);
  UPDATE vesk_totals SET stored_bytes = stored_bytes + p_size WHERE slot = o_key % 64;
END $$;
)sql",
    R"sql(
-- A release is judged on the time it holds its locks, not on the time its
-- transaction began: one that waited for a secret's lock past its lease's
-- end is refused, so a lease handed out since (the view was free again)
-- stays whole. A lock that others hold costs only its own release: it is
-- waited for, within a share of the statement's deadline, in a
-- subtransaction of its own; the releases around it go on.
CREATE FUNCTION vesk_clock(p_now bigint) RETURNS timestamptz LANGUAGE sql VOLATILE AS $$
  SELECT coalesce(timestamptz 'epoch' + p_now * interval '1 millisecond', clock_timestamp())
$$;

-- One lease's release, for vesk_release. o_kind: 0 unknown, 1 released,
-- 2 a lock it needs is another's. Without p_wait it takes no lock that
-- another holds: it answers 2 before it changes anything.
CREATE FUNCTION vesk_release_one(p_handle bytea, p_ticket_ms bigint, p_now bigint, p_wait boolean,
                                 OUT o_kind integer, OUT o_masked bytea, OUT o_views_left bigint,
                                 OUT o_expires_at bigint) LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_clock(p_now);
  l vesk_leases%ROWTYPE;
  s vesk_secrets%ROWTYPE;
BEGIN
  o_kind := 0;
  SELECT * INTO l FROM vesk_leases WHERE handle = p_handle;
  IF NOT FOUND OR (l.released_at IS NULL AND l.lease_until <= t) THEN
    RETURN;
  END IF;
  IF l.released_at IS NULL THEN
    -- A secret's lock is taken before its lease's, as every other writer
    -- takes them. A row skipped as locked that is still there is busy.
    IF p_wait THEN
      SELECT * INTO s FROM vesk_secrets WHERE key = l.secret FOR UPDATE;
    ELSE
      SELECT * INTO s FROM vesk_secrets WHERE key = l.secret FOR UPDATE SKIP LOCKED;
      IF NOT FOUND AND EXISTS (SELECT 1 FROM vesk_secrets WHERE key = l.secret) THEN
        o_kind := 2;
        RETURN;
      END IF;
    END IF;
    IF NOT FOUND THEN
      RETURN;
    END IF;
    IF p_wait THEN
      SELECT * INTO l FROM vesk_leases WHERE handle = p_handle FOR UPDATE;
    ELSE
      SELECT * INTO l FROM vesk_leases WHERE handle = p_handle FOR UPDATE SKIP LOCKED;
      IF NOT FOUND AND EXISTS (SELECT 1 FROM vesk_leases WHERE handle = p_handle) THEN
        o_kind := 2;
        RETURN;
      END IF;
    END IF;
    IF NOT FOUND THEN
      RETURN;
    END IF;
    -- The last view takes the secret's share of the stored total with it.
    IF l.released_at IS NULL AND s.views_left <= 1 AND NOT p_wait THEN
      PERFORM 1 FROM vesk_totals WHERE slot = s.key % 64 FOR UPDATE SKIP LOCKED;
      IF NOT FOUND THEN
        o_kind := 2;
        RETURN;
      END IF;
    END IF;
    -- The time now that the locks are held: the lease as it is now, and
    -- whether it is still running.
    t := vesk_clock(p_now);
  END IF;
  IF l.released_at IS NOT NULL THEN
    -- Released before: the same answer, while the ticket lasts.
    IF t < l.released_at + p_ticket_ms * interval '1 millisecond' THEN
      o_kind := 1;
      o_masked := l.masked_key;
      o_views_left := l.views_left;
      o_expires_at := vesk_ms(l.expires_at);
    END IF;
  ELSIF l.lease_until > t AND s.key = l.secret THEN
    o_kind := 1;
    o_masked := l.masked_key;
    o_views_left := s.views_left - 1;
    o_expires_at := vesk_ms(s.expires_at);
    UPDATE vesk_leases SET released_at = t, views_left = o_views_left, expires_at = s.expires_at
     WHERE handle = p_handle;
    -- The last view (a burning secret has only one): the secret goes
    -- with the view's release.
    IF o_views_left <= 0 THEN
      PERFORM vesk_remove(s.key, s.size);
    ELSE
      UPDATE vesk_secrets SET views_left = o_views_left WHERE key = s.key;
    END IF;
  END IF;
END $$;

-- Releases the leases whose handles p_handles holds (32 bytes each, in the
-- order of their secrets' ids, so that batches running at once take the
-- secrets' locks in one order), one row each, in that order. o_kind: 0
-- unknown, 1 released, 2 not done: a lock it needed stayed another's (the
-- caller may ask again). Waits for such locks share half the statement's
-- deadline, so that the statement ends in time and answers for the rest.
CREATE OR REPLACE FUNCTION vesk_release(p_handles bytea, p_ticket_ms bigint, p_now bigint)
RETURNS TABLE (o_kind integer, o_masked bytea, o_views_left bigint, o_expires_at bigint)
LANGUAGE plpgsql AS $$
DECLARE
  until timestamptz := clock_timestamp()
      + coalesce(nullif(current_setting('statement_timeout'), '0')::interval, interval '20 seconds') / 2;
  usual text := current_setting('lock_timeout');
  r record;
  left_ms bigint;
BEGIN
  FOR i IN 0 .. length(p_handles) / 32 - 1 LOOP
    SELECT * INTO r FROM vesk_release_one(substring(p_handles FROM i * 32 + 1 FOR 32), p_ticket_ms, p_now, false);
    IF r.o_kind = 2 THEN
      left_ms := floor(extract(epoch FROM until - clock_timestamp()) * 1000);
      IF left_ms > 0 THEN
        BEGIN
          PERFORM set_config('lock_timeout', left_ms::text, true);
          SELECT * INTO r FROM vesk_release_one(substring(p_handles FROM i * 32 + 1 FOR 32), p_ticket_ms, p_now, true);
          PERFORM set_config('lock_timeout', usual, true);
        EXCEPTION WHEN lock_not_available OR deadlock_detected THEN
          -- Undone, its locks let go with it; r is still the first answer.
          NULL;
        END;
      END IF;
    END IF;
    o_kind := r.o_kind;
    o_masked := r.o_masked;
    o_views_left := r.o_views_left;
    o_expires_at := r.o_expires_at;
    RETURN NEXT;
  END LOOP;
END $$;

-- A renewal, too, moves only a lease still running once its row is held.
CREATE OR REPLACE FUNCTION vesk_renew(p_handle bytea, p_lease_ms bigint, p_now bigint) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM set_config('synchronous_commit', 'off', true);
  UPDATE vesk_leases SET lease_until = vesk_clock(p_now) + p_lease_ms * interval '1 millisecond'
   WHERE handle = p_handle AND released_at IS NULL AND lease_until > vesk_clock(p_now);
END $$;
)sql",    R"sql(
-- A release asked again under the same ticket says so (o_kind 3): its view
-- was counted the first time, and is not counted again anywhere.
CREATE OR REPLACE FUNCTION vesk_release_one(p_handle bytea, p_ticket_ms bigint, p_now bigint, p_wait boolean,
                                 OUT o_kind integer, OUT o_masked bytea, OUT o_views_left bigint,
                                 OUT o_expires_at bigint) LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_clock(p_now);
  l vesk_leases%ROWTYPE;
  s vesk_secrets%ROWTYPE;
BEGIN
  o_kind := 0;
  SELECT * INTO l FROM vesk_leases WHERE handle = p_handle;
  IF NOT FOUND OR (l.released_at IS NULL AND l.lease_until <= t) THEN
    RETURN;
  END IF;
  IF l.released_at IS NULL THEN
    -- A secret's lock is taken before its lease's, as every other writer
    -- takes them. A row skipped as locked that is still there is busy.
    IF p_wait THEN
      SELECT * INTO s FROM vesk_secrets WHERE key = l.secret FOR UPDATE;
    ELSE
      SELECT * INTO s FROM vesk_secrets WHERE key = l.secret FOR UPDATE SKIP LOCKED;
      IF NOT FOUND AND EXISTS (SELECT 1 FROM vesk_secrets WHERE key = l.secret) THEN
        o_kind := 2;
        RETURN;
      END IF;
    END IF;
    IF NOT FOUND THEN
      RETURN;
    END IF;
    IF p_wait THEN
      SELECT * INTO l FROM vesk_leases WHERE handle = p_handle FOR UPDATE;
    ELSE
      SELECT * INTO l FROM vesk_leases WHERE handle = p_handle FOR UPDATE SKIP LOCKED;
      IF NOT FOUND AND EXISTS (SELECT 1 FROM vesk_leases WHERE handle = p_handle) THEN
        o_kind := 2;
        RETURN;
      END IF;
    END IF;
    IF NOT FOUND THEN
      RETURN;
    END IF;
    -- The last view takes the secret's share of the stored total with it.
    IF l.released_at IS NULL AND s.views_left <= 1 AND NOT p_wait THEN
      PERFORM 1 FROM vesk_totals WHERE slot = s.key % 64 FOR UPDATE SKIP LOCKED;
      IF NOT FOUND THEN
        o_kind := 2;
        RETURN;
      END IF;
    END IF;
    -- The time now that the locks are held: the lease as it is now, and
    -- whether it is still running.
    t := vesk_clock(p_now);
  END IF;
  IF l.released_at IS NOT NULL THEN
    -- Released before: the same answer, while the ticket lasts.
    IF t < l.released_at + p_ticket_ms * interval '1 millisecond' THEN
      o_kind := 3;
      o_masked := l.masked_key;
      o_views_left := l.views_left;
      o_expires_at := vesk_ms(l.expires_at);
    END IF;
  ELSIF l.lease_until > t AND s.key = l.secret THEN
    o_kind := 1;
    o_masked := l.masked_key;
    o_views_left := s.views_left - 1;
    o_expires_at := vesk_ms(s.expires_at);
    UPDATE vesk_leases SET released_at = t, views_left = o_views_left, expires_at = s.expires_at
     WHERE handle = p_handle;
    -- The last view (a burning secret has only one): the secret goes
    -- with the view's release.
    IF o_views_left <= 0 THEN
      PERFORM vesk_remove(s.key, s.size);
    ELSE
      UPDATE vesk_secrets SET views_left = o_views_left WHERE key = s.key;
    END IF;
  END IF;
END $$;
)sql",
    R"sql(
-- Leases in flight are found by their secret and their end together: an
-- open counts only the leases of its secret that still run, however many
-- of them ran out and wait for the sweep; it forgets those of its secret,
-- and answers busy without waiting for the secret's lock.
DROP INDEX vesk_leases_secret;
CREATE INDEX vesk_leases_secret_until ON vesk_leases (secret, lease_until) WHERE released_at IS NULL;

CREATE OR REPLACE FUNCTION vesk_open(p_id text, p_handle bytea, p_masked bytea, p_lease_ms bigint, p_now bigint,
                          OUT o_kind integer, OUT o_key bigint, OUT o_size bigint,
                          OUT o_views_left bigint, OUT o_expires_at bigint,
                          OUT o_available_at bigint, OUT o_until bigint) LANGUAGE plpgsql AS $$
DECLARE
  t timestamptz := vesk_now(p_now);
  s vesk_secrets%ROWTYPE;
  n bigint;
  first_end timestamptz;
BEGIN
  o_kind := 0;
  PERFORM set_config('synchronous_commit', 'off', true);
  -- Opens of a secret used up or not open yet answer without waiting for
  -- its row lock. A lease or a delete takes the lock, and looks again
  -- under it.
  SELECT * INTO s FROM vesk_secrets WHERE id = p_id;
  IF NOT FOUND OR (t < s.expires_at AND (t < s.available_at OR s.views_left <= 0)) THEN
    IF FOUND AND t < s.available_at THEN
      o_kind := 2;
      o_available_at := vesk_ms(s.available_at);
    END IF;
    RETURN;
  END IF;
  -- A secret whose every view left is out on lease is busy without its
  -- row lock: a flood of opens of it never queues there, holding the
  -- connections that everyone's requests need.
  IF t < s.expires_at THEN
    SELECT l.o_count, l.o_first INTO n, first_end FROM vesk_leased(s.key, t) l;
    IF n > 0 AND s.views_left - n <= 0 THEN
      o_kind := 3;
      o_until := vesk_ms(first_end);
      RETURN;
    END IF;
  END IF;
  SELECT * INTO s FROM vesk_secrets WHERE id = p_id FOR UPDATE;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  -- Its leases that ran out go now rather than at the next sweep: their
  -- keys are forgotten, and its opens never pile them up.
  DELETE FROM vesk_leases WHERE secret = s.key AND released_at IS NULL AND lease_until <= t;
  SELECT l.o_count, l.o_first INTO n, first_end FROM vesk_leased(s.key, t) l;
  IF t >= s.expires_at THEN
    -- A view still being written keeps its blob until its lease is over.
    IF n = 0 THEN
      PERFORM vesk_remove(s.key, s.size);
    END IF;
    RETURN;
  END IF;
  IF t < s.available_at THEN
    o_kind := 2;
    o_available_at := vesk_ms(s.available_at);
    RETURN;
  END IF;
  IF s.views_left - n <= 0 THEN
    IF n > 0 THEN
      o_kind := 3;
      o_until := vesk_ms(first_end);
    END IF;
    RETURN;
  END IF;
  INSERT INTO vesk_leases (handle, secret, masked_key, lease_until)
    VALUES (p_handle, s.key, p_masked, t + p_lease_ms * interval '1 millisecond');
  o_kind := 1;
  o_key := s.key;
  o_size := s.size;
  o_views_left := s.views_left - 1;
  o_expires_at := vesk_ms(s.expires_at);
  o_until := vesk_ms(t + p_lease_ms * interval '1 millisecond');
END $$;
)sql",
};
static_assert(kTotalsSlots == 64, "the schema spreads the total over 64 rows");

// The kinds of refusal that say the database is away, restarting, busy or
// slow, rather than that the statement is wrong: the call may work later.
bool isTransient(std::string_view state) {
  if (state.starts_with("08")) return true;  // connection exceptions
  for (const std::string_view code :
       {"57P01", "57P02", "57P03",  // shutting down, crashed, starting up
        "57014",                    // cancelled: the statement deadline passed
        "55P03",                    // a lock not had within the deadline
        "53000", "53200", "53300",  // out of resources, memory, connections
        "40001", "40P01",           // serialization failure, deadlock
        "25P03",                    // idle in a transaction too long
        "25006"}) {                 // a read-only server (a standby)
    if (state == code) return true;
  }
  return false;
}

// The first line of libpq's own message, without its line feed.
std::string firstLine(const char* message) {
  std::string text = message != nullptr ? message : "";
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text.empty() ? std::string("no reason given") : text;
}

std::string millisText(std::int64_t millis) { return std::to_string(millis); }

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One statement's parameter: text, raw bytes sent as binary, or NULL.
// Raw bytes are the caller's, and must outlive the statement.
struct Param {
  std::string text;
  std::string_view bytes;
  bool isBinary = false;
  bool isNull = false;

  static Param of(std::string value) {
    Param p;
    p.text = std::move(value);
    return p;
  }
  static Param of(std::int64_t value) { return of(std::to_string(value)); }
  static Param null() {
    Param p;
    p.isNull = true;
    return p;
  }
  static Param blob(std::string_view value) {
    Param p;
    p.bytes = value;
    p.isBinary = true;
    return p;
  }
  static Param blob(const std::vector<std::uint8_t>& value) {
    return blob(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
};

}  // namespace

// --- URIs ---------------------------------------------------------------------

std::expected<PostgresTarget, std::string> readPostgresUri(const std::string& uri) {
  if (!uri.starts_with("postgresql://") && !uri.starts_with("postgres://")) {
    return std::unexpected(std::string("expected a URI starting with postgresql://"));
  }
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  // libpq's reason may quote the URI, password and all: it is not passed on.
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) {
    return std::unexpected(std::string(
        "not a connection URI that libpq reads; the form is "
        "postgresql://USER:PASSWORD@HOST:PORT/DATABASE?PARAMETER=VALUE, with reserved characters "
        "percent-encoded"));
  }
  PostgresTarget target;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    const std::string_view keyword = option->keyword;
    const std::string value = option->val != nullptr ? option->val : "";
    if (keyword == "host") target.host = value;
    if (keyword == "hostaddr" && target.host.empty()) target.host = value;
    if (keyword == "port") target.port = value;
    if (keyword == "dbname") target.database = value;
    if (keyword == "user") target.user = value;
  }
  PQconninfoFree(options);
  // libpq reads the port only when it connects.
  for (const char c : target.port) {
    if ((c < '0' || c > '9') && c != ',') return std::unexpected(std::string("the port must be a number"));
  }
  return target;
}

std::string describe(const PostgresTarget& target) {
  std::string text = "database ";
  text += target.database.empty() ? (target.user.empty() ? "of the user's name" : target.user) : target.database;
  text += " on ";
  text += target.host.empty() ? "the local socket" : target.host;
  if (!target.port.empty()) text += ":" + target.port;
  text += " as ";
  text += target.user.empty() ? "the current user" : target.user;
  return text;
}

// --- connections --------------------------------------------------------------

class PostgresStore::Connection {
 public:
  explicit Connection(PGconn* conn) : conn_(conn) {}
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects within `timeoutMillis` and prepares the session: statement
  // and lock deadlines, commits that wait for the disk, the schema.
  static StoreResult<std::unique_ptr<Connection>> open(const std::string& uri, const PostgresOptions& options) {
    const std::string connectSeconds = std::to_string(std::max<std::int64_t>(2, (options.timeoutMillis + 999) / 1000));
    const std::array<const char*, 4> keywords = {"dbname", "fallback_application_name", "connect_timeout", nullptr};
    const std::array<const char*, 4> values = {uri.c_str(), "vesk-server", connectSeconds.c_str(), nullptr};
    auto connection = std::make_unique<Connection>(PQconnectStartParams(keywords.data(), values.data(), 1));
    PGconn* conn = connection->conn_;
    if (conn == nullptr) return failed(StoreFault::internal, "connect", "out of memory");
    const auto deadline = SteadyTime::now() + std::chrono::milliseconds(options.timeoutMillis);
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
      const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!connection->wait(events, deadline)) {
        return failed(StoreFault::unavailable, "connect", "the database did not answer within " +
                                                              millisText(options.timeoutMillis) + " ms");
      }
      status = PQconnectPoll(conn);
    }
    if (PQstatus(conn) != CONNECTION_OK) {
      return failed(StoreFault::unavailable, "connect", firstLine(PQerrorMessage(conn)));
    }
    // The database's notices (a table that exists already, at every start)
    // are not the server's to print: libpq would write them to stderr.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    // Writes of large pieces must not block on a database that stopped
    // reading: every wait is a poll with a deadline.
    if (PQsetnonblocking(conn, 1) != 0) {
      return failed(StoreFault::internal, "connect", firstLine(PQerrorMessage(conn)));
    }
    const std::string timeout = std::to_string(options.timeoutMillis);
    std::string setup = "SET statement_timeout = " + timeout + "; SET lock_timeout = " + timeout +
                        "; SET idle_in_transaction_session_timeout = " + std::to_string(4 * options.timeoutMillis) +
                        "; SET synchronous_commit = on";
    if (!options.schema.empty()) {
      char* quoted = PQescapeIdentifier(conn, options.schema.c_str(), options.schema.size());
      if (quoted == nullptr) return failed(StoreFault::internal, "connect", "the schema name cannot be quoted");
      setup += "; SET search_path TO ";
      setup += quoted;
      PQfreemem(quoted);
    }
    if (auto done = connection->script(setup.c_str(), options.timeoutMillis, "connect"); !done) {
      return std::unexpected(done.error());
    }
    return connection;
  }

  bool broken() const { return broken_; }

  // Whether an idle connection is still sound. The database sends nothing
  // to an idle connection but the news that it is going (a shutdown, a
  // restart, an administrator's cut) and the end of the stream, so one
  // with anything to read is given up rather than used for a statement
  // that would fail.
  bool sound() {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      broken_ = true;
    } else {
      pollfd fd{PQsocket(conn_), POLLIN, 0};
      if (fd.fd < 0 || ::poll(&fd, 1, 0) != 0) broken_ = true;
    }
    return !broken_;
  }

  // Runs one statement with parameters; the result's rows in text, or in
  // binary with `binaryResult`.
  StoreResult<PgResult> run(const char* sql, const std::vector<Param>& params, std::int64_t timeoutMillis,
                            std::string_view operation, bool binaryResult = false) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& p : params) {
      if (p.isNull) {
        values.push_back(nullptr);
      } else if (p.isBinary) {
        // An empty value still needs a pointer: a null one sends NULL.
        values.push_back(p.bytes.empty() ? "" : p.bytes.data());
      } else {
        values.push_back(p.text.c_str());
      }
      lengths.push_back(p.isBinary ? static_cast<int>(p.bytes.size()) : 0);
      formats.push_back(p.isBinary ? 1 : 0);
    }
    if (PQsendQueryParams(conn_, sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                          formats.data(), binaryResult ? 1 : 0) == 0) {
      return lost(operation);
    }
    return collect(timeoutMillis, operation);
  }

  // Runs statements without parameters (one or more, separated by ";").
  StoreResult<void> script(const char* sql, std::int64_t timeoutMillis, std::string_view operation) {
    if (PQsendQuery(conn_, sql) == 0) return std::unexpected(lost(operation).error());
    auto result = collect(timeoutMillis, operation);
    if (!result) return std::unexpected(result.error());
    return {};
  }

 private:
  // Waits for the socket to be ready for `events`; false at the deadline
  // or when the socket failed.
  bool wait(short events, SteadyTime::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyTime::now()).count();
      if (left <= 0) return false;
      pollfd fd{PQsocket(conn_), events, 0};
      if (fd.fd < 0) return false;
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  std::unexpected<StoreFailure> lost(std::string_view operation) {
    broken_ = true;
    return failed(StoreFault::unavailable, operation, "the database connection failed: " +
                                                          firstLine(PQerrorMessage(conn_)));
  }

  // Sends what is queued and reads every result of the statement(s) sent,
  // within the deadline; the last result, or the first error.
  StoreResult<PgResult> collect(std::int64_t timeoutMillis, std::string_view operation) {
    const auto deadline = SteadyTime::now() + std::chrono::milliseconds(timeoutMillis + kClientMarginMillis);
    auto tooSlow = [&] {
      // The connection is mid-statement: it cannot be used again.
      broken_ = true;
      return failed(StoreFault::unavailable, operation,
                    "the database did not answer within " + millisText(timeoutMillis) + " ms");
    };
    for (;;) {
      const int flushed = PQflush(conn_);
      if (flushed < 0) return lost(operation);
      if (flushed == 0) break;
      if (!wait(POLLIN | POLLOUT, deadline)) return tooSlow();
      if (PQconsumeInput(conn_) == 0) return lost(operation);
    }
    PgResult last(nullptr, PQclear);
    PgResult error(nullptr, PQclear);
    for (;;) {
      while (PQisBusy(conn_) != 0) {
        if (!wait(POLLIN, deadline)) return tooSlow();
        if (PQconsumeInput(conn_) == 0) return lost(operation);
      }
      PgResult result(PQgetResult(conn_), PQclear);
      if (!result) break;
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
        if (!error && status != PGRES_NONFATAL_ERROR) error = std::move(result);
      } else {
        last = std::move(result);
      }
    }
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    if (error) return std::unexpected(failureOf(error.get(), operation));
    if (!last) return lost(operation);
    return last;
  }

  StoreFailure failureOf(const PGresult* result, std::string_view operation) {
    const char* stateField = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string state = stateField != nullptr ? stateField : "";
    if (state.empty()) {
      broken_ = true;
      return {StoreFault::unavailable,
              std::string(operation) + ": the database connection failed: " + firstLine(PQerrorMessage(conn_))};
    }
    if (state == "23505") return {StoreFault::conflict, std::string(operation) + ": the id is taken"};
    StoreFault kind = StoreFault::internal;
    if (state == "53100") kind = StoreFault::full;
    if (isTransient(state)) kind = StoreFault::unavailable;
    // The primary message names the table, constraint or setting at fault;
    // a data error's may quote the value, so it is left out. The detail,
    // which can hold a key's value, never goes further.
    std::string message = std::string(operation) + ": ";
    if (state.starts_with("22")) {
      message += "the database refused a value";
    } else {
      const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
      message += primary != nullptr ? primary : "the database refused the statement";
    }
    message += " (SQLSTATE " + state + ")";
    return {kind, std::move(message)};
  }

  PGconn* conn_;
  bool broken_ = false;
};

// A connection taken from the pool for one call; given back on leaving.
class PostgresStore::Borrowed {
 public:
  Borrowed(PostgresStore& store, std::unique_ptr<Connection> connection)
      : store_(store), connection_(std::move(connection)) {}
  ~Borrowed() { store_.recycle(std::move(connection_)); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }

 private:
  PostgresStore& store_;
  std::unique_ptr<Connection> connection_;
};

PostgresStore::PostgresStore(std::string uri, PostgresOptions options)
    : uri_(std::move(uri)), options_(std::move(options)) {
  options_.poolSize = std::max<std::size_t>(1, options_.poolSize);
  options_.timeoutMillis = std::max<std::int64_t>(100, options_.timeoutMillis);
}

PostgresStore::~PostgresStore() = default;

StoreResult<std::unique_ptr<PostgresStore::Connection>> PostgresStore::acquire(std::string_view operation) {
  std::unique_lock lock(mutex_);
  const auto deadline = SteadyTime::now() + std::chrono::milliseconds(options_.timeoutMillis);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->sound()) return connection;
      --open_;
      ++stats_.dropped;
      lock.unlock();
      connection.reset();
      lock.lock();
    }
    if (open_ < options_.poolSize) {
      ++open_;
      lock.unlock();
      auto made = Connection::open(uri_, options_);
      lock.lock();
      if (!made) {
        --open_;
        freed_.notify_one();
        return std::unexpected(StoreFailure{made.error().kind, std::string(operation) + ": " + made.error().message});
      }
      ++stats_.connects;
      return std::move(*made);
    }
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.poolSize) {
      return failed(StoreFault::unavailable, operation,
                    "all " + std::to_string(options_.poolSize) + " database connections stayed busy for " +
                        millisText(options_.timeoutMillis) + " ms");
    }
  }
}

void PostgresStore::recycle(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    if (connection->broken()) {
      // The database went away or stalled: the idle connections most
      // likely went with it, and are made afresh when next needed.
      closing.swap(idle_);
      closing.push_back(std::move(connection));
      open_ -= closing.size();
      stats_.dropped += closing.size();
    } else {
      idle_.push_back(std::move(connection));
    }
  }
  freed_.notify_all();
  closing.clear();  // outside the lock: closing a socket may take a moment
}

std::optional<std::int64_t> PostgresStore::testNow() const {
  if (options_.clock) return options_.clock();
  return std::nullopt;
}

PostgresStats PostgresStore::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

// --- creation -------------------------------------------------------------------

StoreResult<std::unique_ptr<PostgresStore>> PostgresStore::create(const std::string& uri, PostgresOptions options) {
  return guarded("database", [&]() -> StoreResult<std::unique_ptr<PostgresStore>> {
    if (auto target = readPostgresUri(uri); !target) return failed(StoreFault::internal, "database", target.error());
    std::unique_ptr<PostgresStore> store(new PostgresStore(uri, std::move(options)));
    auto made = store->acquire("database");
    if (!made) return std::unexpected(made.error());
    Borrowed connection(*store, std::move(*made));
    if (auto migrated = store->migrate(*connection); !migrated) return std::unexpected(migrated.error());
    return store;
  });
}

namespace {
constexpr std::string_view kSchemaWhere = "database schema";
}  // namespace

StoreResult<void> PostgresStore::migrate(Connection& connection) const {
  const std::int64_t timeout = options_.timeoutMillis;
  auto rollback = [&](StoreFailure failure) -> StoreResult<void> {
    if (!connection.broken()) (void)connection.script("ROLLBACK", timeout, kSchemaWhere);
    return std::unexpected(std::move(failure));
  };
  if (auto begun = connection.script("BEGIN", timeout, kSchemaWhere); !begun) return begun;
  if (auto locked = lockSchema(connection); !locked) return rollback(locked.error());
  auto version = connection.run("SELECT coalesce(max(version), 0) FROM vesk_migrations", {}, timeout, kSchemaWhere);
  if (!version) return rollback(version.error());
  const long current = std::strtol(PQgetvalue(version->get(), 0, 0), nullptr, 10);
  if (current > static_cast<long>(kMigrations.size())) {
    return rollback(StoreFailure{StoreFault::internal,
                                 std::string(kSchemaWhere) + ": version " + std::to_string(current) +
                                     " is newer than this server reads (" + std::to_string(kMigrations.size()) + ")"});
  }
  for (auto next = static_cast<std::size_t>(current); next < kMigrations.size(); ++next) {
    if (auto done = connection.script(kMigrations[next], timeout, kSchemaWhere); !done) return rollback(done.error());
    auto noted = connection.run("INSERT INTO vesk_migrations (version) VALUES ($1)",
                                {Param::of(static_cast<std::int64_t>(next + 1))}, timeout, kSchemaWhere);
    if (!noted) return rollback(noted.error());
  }
  if (auto done = connection.script("COMMIT", timeout, kSchemaWhere); !done) return rollback(done.error());
  return {};
}

StoreResult<void> PostgresStore::lockSchema(Connection& connection) const {
  const std::int64_t timeout = options_.timeoutMillis;
  std::string sql = "SELECT pg_advisory_xact_lock(hashtext('vesk schema'))";
  if (!options_.schema.empty()) {
    auto quoted = connection.run("SELECT quote_ident($1)", {Param::of(options_.schema)}, timeout, kSchemaWhere);
    if (!quoted) return std::unexpected(quoted.error());
    sql += std::string("; CREATE SCHEMA IF NOT EXISTS ") + PQgetvalue(quoted->get(), 0, 0);
  }
  sql += "; CREATE TABLE IF NOT EXISTS vesk_migrations (version integer PRIMARY KEY,"
         " applied_at timestamptz NOT NULL DEFAULT now())";
  return connection.script(sql.c_str(), timeout, kSchemaWhere);
}

// --- the interface ----------------------------------------------------------------

namespace {

Param nowParam(std::optional<std::int64_t> now) { return now ? Param::of(*now) : Param::null(); }

std::int64_t number(const PGresult* result, int column) {
  return PQgetisnull(result, 0, column) != 0 ? 0 : std::strtoll(PQgetvalue(result, 0, column), nullptr, 10);
}

}  // namespace

template <class Work>
auto PostgresStore::withConnection(std::string_view operation, Work work) {
  return guarded(operation, [&]() -> decltype(work(std::declval<Connection&>())) {
    auto made = acquire(operation);
    if (!made) return std::unexpected(made.error());
    Borrowed connection(*this, std::move(*made));
    return work(*connection);
  });
}

StoreResult<void> PostgresStore::put(std::string_view id, const NewSecret& secret) {
  return guarded("put", [&]() -> StoreResult<void> {
    if (const auto why = malformed(secret); !why.empty()) return failed(StoreFault::internal, "put", std::string(why));
    return withConnection("put", [&](Connection& connection) -> StoreResult<void> {
      const std::int64_t timeout = options_.timeoutMillis;
      const auto& chunks = secret.blob.chunks;
      const auto size = static_cast<std::int64_t>(secret.blob.size());
      // A secret of one piece is one statement, a transaction of its own.
      const bool several = chunks.size() > 1;
      auto rollback = [&](StoreFailure failure) -> StoreResult<void> {
        if (several && !connection.broken()) (void)connection.script("ROLLBACK", timeout, "put");
        return std::unexpected(std::move(failure));
      };
      if (several) {
        if (auto begun = connection.script("BEGIN", timeout, "put"); !begun) return std::unexpected(begun.error());
      }
      auto stored = connection.run("SELECT o_key, o_stored, o_client FROM vesk_put($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                                   {Param::of(std::string(id)), Param::of(size), Param::of(secret.availableIn),
                                    Param::of(secret.expiresIn), Param::of(secret.burn ? 1 : secret.maxViews),
                                    Param::of(static_cast<std::int64_t>(options_.maxStoredBytes)),
                                    Param::blob(chunks.front()), nowParam(testNow()), Param::blob(secret.owner),
                                    Param::of(static_cast<std::int64_t>(options_.maxClientStoredBytes))},
                                   timeout, "put");
      if (!stored) return rollback(stored.error());
      if (PQgetisnull(stored->get(), 0, 0) != 0 && PQgetisnull(stored->get(), 0, 2) == 0) {
        return rollback(overShare(static_cast<std::uint64_t>(size), options_.maxClientStoredBytes,
                                  static_cast<std::uint64_t>(number(stored->get(), 2))));
      }
      if (PQgetisnull(stored->get(), 0, 0) != 0) {
        return rollback(overQuota(static_cast<std::uint64_t>(size), options_.maxStoredBytes,
                                  static_cast<std::uint64_t>(number(stored->get(), 1))));
      }
      const std::int64_t key = number(stored->get(), 0);
      for (std::size_t index = 1; index < chunks.size(); ++index) {
        auto inserted = connection.run("INSERT INTO vesk_chunks (secret, idx, bytes) VALUES ($1, $2, $3)",
                                       {Param::of(key), Param::of(static_cast<std::int64_t>(index)),
                                        Param::blob(chunks[index])},
                                       timeout, "put");
        if (!inserted) return rollback(inserted.error());
      }
      // Answered only once the commit is durable (synchronous_commit is on
      // for every connection of ours).
      if (several) {
        if (auto committed = connection.script("COMMIT", timeout, "put"); !committed) {
          return rollback(committed.error());
        }
      }
      return {};
    });
  });
}

StoreResult<void> PostgresStore::readChunk(const LeasedView& view, std::size_t index, std::vector<std::uint8_t>& out) {
  return guarded("read chunk", [&]() -> StoreResult<void> {
    if (index >= view.chunkCount) return failed(StoreFault::internal, "read chunk", "no such piece");
    return withConnection("read chunk", [&](Connection& connection) -> StoreResult<void> {
      auto got = connection.run("SELECT bytes FROM vesk_chunks WHERE secret = $1 AND idx = $2",
                                {Param::of(view.key), Param::of(static_cast<std::int64_t>(index))},
                                options_.timeoutMillis, "read chunk", true);
      if (!got) return std::unexpected(got.error());
      if (PQntuples(got->get()) != 1) return failed(StoreFault::internal, "read chunk", "the secret is gone");
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(PQgetvalue(got->get(), 0, 0));
      out.assign(bytes, bytes + PQgetlength(got->get(), 0, 0));
      return {};
    });
  });
}

namespace {

// An open's row: vesk_open's columns, in the order lease() and
// leaseAndRead() select them.
Opening openingFrom(const PGresult* row, std::string_view id, const LeaseTerms& terms) {
  Opening opening;
  switch (number(row, 0)) {
    case 1: {
      opening.kind = Opening::Kind::leased;
      LeasedView& view = opening.view;
      view.id = std::string(id);
      view.key = number(row, 1);
      view.ticketDigest = terms.ticketDigest;
      view.size = static_cast<std::uint64_t>(number(row, 2));
      view.chunkCount = chunkCount(view.size);
      view.viewsLeft = number(row, 3);
      view.expiresAt = number(row, 4);
      view.leaseUntil = number(row, 6);
      break;
    }
    case 2:
      opening.kind = Opening::Kind::notYet;
      opening.availableAt = number(row, 5);
      break;
    case 3:
      opening.kind = Opening::Kind::busy;
      opening.busyUntil = number(row, 6);
      // The database's clock, which the lease's end is on too.
      opening.busyFor = std::max<std::int64_t>(opening.busyUntil - number(row, 7), 0);
      break;
    default:
      opening.kind = Opening::Kind::gone;
  }
  return opening;
}

// The open's columns as text, whatever the result's format, then the
// first piece's bytes when the view is leased and its blob at most $6
// bytes (null otherwise). The piece is read in the statement that leases
// it: the blob's rows were committed when it was stored.
constexpr const char* kLeaseAndRead =
    "SELECT o_kind::text, o_key::text, o_size::text, o_views_left::text, o_expires_at::text,"
    " o_available_at::text, o_until::text, vesk_ms(vesk_now($5))::text,"
    " CASE WHEN o_kind = 1 AND o_size <= $6"
    "  THEN (SELECT bytes FROM vesk_chunks WHERE secret = o_key AND idx = 0) END"
    " FROM vesk_open($1, $2, $3, $4, $5)";

}  // namespace

StoreResult<Opening> PostgresStore::lease(std::string_view id, const LeaseTerms& terms) {
  return guarded("open", [&]() -> StoreResult<Opening> {
    if (terms.ticketDigest.size() != kTicketDigestBytes) {
      return failed(StoreFault::internal, "open", "a ticket digest is not 32 bytes");
    }
    const std::string handle = leaseHandle(id, terms.ticketDigest);
    return withConnection("open", [&](Connection& connection) -> StoreResult<Opening> {
      auto got = connection.run(
          "SELECT o_kind, o_key, o_size, o_views_left, o_expires_at, o_available_at, o_until,"
          " vesk_ms(vesk_now($5)) FROM vesk_open($1, $2, $3, $4, $5)",
          {Param::of(std::string(id)), Param::blob(handle), Param::blob(terms.maskedKey.text()),
           Param::of(options_.leaseMillis), nowParam(testNow())},
          options_.timeoutMillis, "open");
      if (!got) return std::unexpected(got.error());
      return openingFrom(got->get(), id, terms);
    });
  });
}

StoreResult<Opening> PostgresStore::leaseAndRead(std::string_view id, const LeaseTerms& terms,
                                                 std::uint64_t readUpTo, LeasedBlob& blob) {
  return guarded("open", [&]() -> StoreResult<Opening> {
    if (terms.ticketDigest.size() != kTicketDigestBytes) {
      return failed(StoreFault::internal, "open", "a ticket digest is not 32 bytes");
    }
    const std::string handle = leaseHandle(id, terms.ticketDigest);
    const auto upTo = static_cast<std::int64_t>(std::min<std::uint64_t>(readUpTo, kBlobChunkBytes));
    return withConnection("open", [&](Connection& connection) -> StoreResult<Opening> {
      auto got = connection.run(kLeaseAndRead,
                                {Param::of(std::string(id)), Param::blob(handle), Param::blob(terms.maskedKey.text()),
                                 Param::of(options_.leaseMillis), nowParam(testNow()), Param::of(upTo)},
                                options_.timeoutMillis, "open", true);
      if (!got) return std::unexpected(got.error());
      const PGresult* row = got->get();
      Opening opening = openingFrom(row, id, terms);
      if (opening.kind == Opening::Kind::leased && opening.view.size <= static_cast<std::uint64_t>(upTo)) {
        blob.read = true;
        if (PQgetisnull(row, 0, 8) != 0) {
          blob.got = failed(StoreFault::internal, "read chunk", "the secret is gone");
        } else {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(PQgetvalue(row, 0, 8));
          blob.bytes.assign(bytes, bytes + PQgetlength(row, 0, 8));
          blob.got = {};
        }
      }
      return opening;
    });
  });
}

// One release waiting for its batch: what it asks, and what it got.
struct PostgresStore::PendingRelease {
  std::string_view id;
  std::string handle;
  std::optional<StoreResult<Release>> result;  // guarded by mutex_ until done
  bool done = false;                           // guarded by mutex_
};

StoreResult<Release> PostgresStore::settle(std::string_view id, std::string_view ticketDigest) {
  return guarded("release", [&]() -> StoreResult<Release> {
    // No lease was handed out under a digest of another length.
    if (ticketDigest.size() != kTicketDigestBytes) return Release{};
    PendingRelease pending{id, leaseHandle(id, ticketDigest), std::nullopt, false};
    submitRelease(pending);
    return std::move(*pending.result);
  });
}

void PostgresStore::submitRelease(PendingRelease& pending) {
  std::unique_lock lock(mutex_);
  releaseQueue_.push_back(&pending);
  ++stats_.releasesQueued;
  while (!pending.done) {
    if (releasing_) {
      releasesDone_.wait(lock);
      continue;
    }
    // No batch is running: this caller runs everything queued, its own
    // release among it (or, past a batch's bound, the oldest ones; then it
    // goes on with the rest).
    releasing_ = true;
    std::vector<PendingRelease*> batch;
    const std::size_t taken = std::min(releaseQueue_.size(), kReleaseBatch);
    batch.assign(releaseQueue_.begin(), releaseQueue_.begin() + static_cast<std::ptrdiff_t>(taken));
    releaseQueue_.erase(releaseQueue_.begin(), releaseQueue_.begin() + static_cast<std::ptrdiff_t>(taken));
    stats_.releasesQueued -= taken;
    lock.unlock();
    runReleases(batch);
    lock.lock();
    for (PendingRelease* done : batch) done->done = true;
    ++stats_.releaseBatches;
    stats_.releases += batch.size();
    releasing_ = false;
    releasesDone_.notify_all();
  }
}

void PostgresStore::runReleases(std::vector<PendingRelease*>& batch) {
  auto failAll = [&](const StoreFailure& failure) {
    for (PendingRelease* pending : batch) pending->result = std::unexpected(failure);
  };
  try {
    // Batches that run at once on other instances take the secrets' locks
    // in the same order: by id.
    std::ranges::stable_sort(batch, {}, &PendingRelease::id);
    std::string handles;
    handles.reserve(batch.size() * kTicketDigestBytes);
    for (const PendingRelease* pending : batch) handles += pending->handle;
    auto released = withConnection("release", [&](Connection& connection) -> StoreResult<PgResult> {
      // One statement, one transaction, one wait for the disk (every
      // connection of ours commits synchronously) for the whole batch.
      return connection.run(
          "SELECT o_kind, encode(o_masked, 'hex'), o_views_left, o_expires_at FROM vesk_release($1, $2, $3)",
          {Param::blob(handles), Param::of(options_.ticketMillis), nowParam(testNow())}, options_.timeoutMillis,
          "release");
    });
    if (!released) return failAll(released.error());
    const PGresult* rows = released->get();
    if (PQntuples(rows) != static_cast<int>(batch.size())) {
      return failAll(StoreFailure{StoreFault::internal, "release: the database answered for another number of leases"});
    }
    for (int i = 0; i < PQntuples(rows); ++i) {
      const auto kind = std::strtoll(PQgetvalue(rows, i, 0), nullptr, 10);
      if (kind == 2) {
        // Its secret stayed locked by other work: this one is undone, the
        // rest of the batch is not held back by it.
        batch[static_cast<std::size_t>(i)]->result = std::unexpected(
            StoreFailure{StoreFault::unavailable, "release: the secret stayed busy with other work; ask again"});
        continue;
      }
      Release release;
      if (kind == 1 || kind == 3) {
        release.again = kind == 3;
        release.kind = Release::Kind::released;
        const std::string_view hex(PQgetvalue(rows, i, 1), static_cast<std::size_t>(PQgetlength(rows, i, 1)));
        release.maskedKey.reserve(hex.size() / 2);
        for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
          release.maskedKey.push_back(static_cast<char>(hexDigitValue(hex[at]) * 16 + hexDigitValue(hex[at + 1])));
        }
        release.viewsLeft = std::strtoll(PQgetvalue(rows, i, 2), nullptr, 10);
        release.expiresAt = std::strtoll(PQgetvalue(rows, i, 3), nullptr, 10);
      }
      batch[static_cast<std::size_t>(i)]->result = std::move(release);
    }
  } catch (const std::bad_alloc&) {
    failAll(StoreFailure{StoreFault::internal, "release: out of memory"});
  } catch (const std::exception& e) {
    failAll(StoreFailure{StoreFault::internal, std::string("release: ") + e.what()});
  }
}

StoreResult<void> PostgresStore::renew(const LeasedView& view) {
  return guarded("renew", [&]() -> StoreResult<void> {
    if (view.ticketDigest.size() != kTicketDigestBytes) return {};
    const std::string handle = leaseHandle(view.id, view.ticketDigest);
    return withConnection("renew", [&](Connection& connection) -> StoreResult<void> {
      auto done = connection.run("SELECT vesk_renew($1, $2, $3)",
                                 {Param::blob(handle), Param::of(options_.leaseMillis), nowParam(testNow())},
                                 options_.timeoutMillis, "renew");
      if (!done) return std::unexpected(done.error());
      return {};
    });
  });
}

StoreResult<void> PostgresStore::giveBack(const LeasedView& view) {
  return guarded("give back", [&]() -> StoreResult<void> {
    if (view.ticketDigest.size() != kTicketDigestBytes) return {};
    const std::string handle = leaseHandle(view.id, view.ticketDigest);
    return withConnection("give back", [&](Connection& connection) -> StoreResult<void> {
      auto done = connection.run("DELETE FROM vesk_leases WHERE handle = $1 AND released_at IS NULL",
                                 {Param::blob(handle)}, options_.timeoutMillis, "give back");
      if (!done) return std::unexpected(done.error());
      return {};
    });
  });
}

StoreResult<SecretState> PostgresStore::state(std::string_view id) {
  return withConnection("state", [&](Connection& connection) -> StoreResult<SecretState> {
    auto got = connection.run(
        "SELECT o_now, o_available_at, o_expires_at, o_views_left, o_leased, o_first FROM vesk_state($1, $2)",
        {Param::of(std::string(id)), nowParam(testNow())}, options_.timeoutMillis, "state");
    if (!got) return std::unexpected(got.error());
    const PGresult* row = got->get();
    if (PQntuples(row) != 1) return SecretState{};
    return stateAt(number(row, 0), number(row, 1), number(row, 2), number(row, 3), number(row, 4), number(row, 5));
  });
}

StoreResult<bool> PostgresStore::remove(std::string_view id) {
  return withConnection("remove", [&](Connection& connection) -> StoreResult<bool> {
    auto done = connection.run("SELECT vesk_delete($1, $2)", {Param::of(std::string(id)), nowParam(testNow())},
                               options_.timeoutMillis, "remove");
    if (!done) return std::unexpected(done.error());
    return std::strcmp(PQgetvalue(done->get(), 0, 0), "t") == 0;
  });
}

StoreResult<Swept> PostgresStore::sweep() {
  return withConnection("sweep", [&](Connection& connection) -> StoreResult<Swept> {
    Swept total;
    // Round after round, each its own transaction, until one leaves
    // nothing behind.
    for (;;) {
      auto round = connection.run("SELECT o_secrets, o_bytes, o_more FROM vesk_sweep($1, $2, $3)",
                                  {nowParam(testNow()), Param::of(std::int64_t{kSweepRound}),
                                   Param::of(options_.ticketMillis)},
                                  options_.timeoutMillis, "sweep");
      if (!round) return std::unexpected(round.error());
      total.secrets += number(round->get(), 0);
      total.bytes += static_cast<std::uint64_t>(number(round->get(), 1));
      if (std::strcmp(PQgetvalue(round->get(), 0, 2), "t") != 0) return total;
    }
  });
}

StoreResult<void> PostgresStore::health() {
  return withConnection("health", [&](Connection& connection) -> StoreResult<void> {
    auto done = connection.run("SELECT 1", {}, options_.timeoutMillis, "health");
    if (!done) return std::unexpected(done.error());
    return {};
  });
}

StoreResult<Usage> PostgresStore::usage() {
  return withConnection("usage", [&](Connection& connection) -> StoreResult<Usage> {
    auto got = connection.run(
        "SELECT (SELECT count(*) FROM vesk_secrets), (SELECT coalesce(sum(stored_bytes), 0) FROM vesk_totals)", {},
        options_.timeoutMillis, "usage");
    if (!got) return std::unexpected(got.error());
    return Usage{number(got->get(), 0), static_cast<std::uint64_t>(number(got->get(), 1))};
  });
}

}  // namespace vesk::server
