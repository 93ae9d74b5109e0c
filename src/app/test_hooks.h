#pragma once
// Test hooks: only a build configured with -DVELQUIN_TEST_HOOKS=ON reads
// them. Start-up then reads the JSON object in the file named by the
// environment variable VELQUIN_TEST_HOOKS_FILE (when it is set) and applies
// what it names, so end-to-end tests can point the real program at local
// fakes. In a default build the reader is not compiled at all and start-up
// never looks at the environment.
//
// Keys of the hooks object read here:
//   "services": an object whose keys set fields of the process-wide
//     ServiceSettings, starting from production(): "allowed_domains" (array
//     of strings), "musicbrainz_root", "coverartarchive_root",
//     "wikidata_query_root", "wikimedia_upload_root", "wikipedia_root",
//     "connect_to", "ca_file", "no_proxy" (strings), "metadata_spacing_ms",
//     "media_spacing_ms", "timeout_ms" (non-negative integers). Any other
//     key is an error.
//   "volumes": a list of folders that "list_detected_volumes" answers
//     instead of the system's volumes, as removable and writable players
//     named after the folder, with their sizes read by statvfs. Each is a
//     path, or {"path", "filesystem"} ("unknown" when left out). They become
//     the state's volume detector (lib::AppState::detect_volumes).
// Other keys of the hooks object belong to other parts of the program and
// are left alone here.
#include <string_view>

#include "artwork/service_settings.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "device/volumes.h"

namespace velquin::test_hooks {

// Whether this build reads test hooks.
bool compiled_in();

#if defined(VELQUIN_TEST_HOOKS)
// The settings that a "services" object makes of `base`.
Result<service_settings::ServiceSettings> read_services(const json_fields::Value& services,
                                                        service_settings::ServiceSettings base);

// Reads and applies the hooks file named by VELQUIN_TEST_HOOKS_FILE, when
// set, and says "[test-hooks] active" on stderr; "volumes" is put in
// `detect_volumes`, which is left alone when the file names none. The error
// names the file.
Status apply_from_environment(volumes::Detector& detect_volumes);

// The keys of the hooks object that the back end reads.
inline constexpr std::string_view kBackEndKeys[] = {"services", "volumes"};

// The hooks object that apply_from_environment read, for the parts of the
// program above the back end (the window reads its own keys from it);
// nullptr when no file was read. Set once at start-up, before any thread.
const json_fields::Value* loaded();
#endif

}  // namespace velquin::test_hooks
