#pragma once
// Planning a sync: from a selection of playlists, albums and tracks, the
// ordered actions (copy, transcode, skip, delete, playlist file, cover) that
// the sync engine will carry out, each with a reason for the user, and the
// totals. Planning reads the library, the player's files and its manifest,
// and writes nothing but the short-lived write probe of the root check.
//
// It runs under the database lock on the main thread, so its time is a
// window in which the application is frozen: every player path costs as few
// system calls as possible (link checks of shared folders are memoised within
// a call, one status read per destination serves all its tests) and every
// look-up is by hash. Within a call, helper threads place the tracks and read
// the manifest while the calling thread reads the library; only the calling
// thread touches the database, and every helper is joined before the call
// returns.
#include <cstdint>

#include "common/result.h"
#include "library/db.h"
#include "library/job_models.h"

namespace velquin::sync {

// The plan for input.device_id, or one error text (nothing is written either
// way). The caller holds the database lock.
Result<models::SyncPlan> build_sync_plan(db::Database& database, const models::SyncPlanInput& input);

}  // namespace velquin::sync
