/*
 * Reads a JSON file named by the environment and redirects the program's service settings and
 * volume detection to what it names; without VELQUIN_TEST_HOOKS only a compiled_in that answers
 * false remains. apply_from_environment drives the rest: it parses the file, lets read_services
 * and volumes_detector check their parts, applies the results and keeps the whole object for
 * loaded. Helpers report errors as bare text, and each caller puts its key or the file name in
 * front. It must run at start-up before other threads, since the kept object has no lock.
 */
#include "app/test_hooks.h"

#if defined(VELQUIN_TEST_HOOKS)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <sys/statvfs.h>
#include <filesystem>

#include "common/file_read.h"
#endif

namespace velquin::test_hooks {

#if !defined(VELQUIN_TEST_HOOKS)

bool compiled_in() { return false; }

#else

bool compiled_in() { return true; }

namespace {

using json_fields::Value;
using service_settings::ServiceSettings;

// Like the two readers below, assigns the field only after a successful read, so a failed one
// leaves the old value.
Status read_text_into(const Value& value, std::string& field) {
  auto text = json_fields::read_text(value);
  if (!text) return Err(text.error());
  field = std::move(*text);
  return Ok();
}

Status read_millis_into(const Value& value, std::chrono::milliseconds& field) {
  auto millis = json_fields::read_uint32(value);
  if (!millis) return Err(millis.error());
  field = std::chrono::milliseconds(*millis);
  return Ok();
}

// Replaces the whole list; the domains already in the settings are not kept unless the file
// repeats them.
Status read_domains_into(const Value& value, std::vector<std::string>& field) {
  auto domains = json_fields::read_list<std::string, json_fields::read_text>(value);
  if (!domains) return Err(domains.error());
  field = std::move(*domains);
  return Ok();
}

// One folder of "volumes" as a detected player: a path, or an object with
// "path" and, optionally, "filesystem".
Result<volumes::DetectedVolume> read_volume(const Value& value) {
  volumes::DetectedVolume volume;
  // A plain value is itself the path. One that is neither text nor an object fails in
  // read_text_into just below.
  const Value* path = value.is_object() ? json_fields::find_key(value, "path") : &value;
  if (path == nullptr) return Err("a volume needs a `path`");
  if (auto read = read_text_into(*path, volume.mount_point); !read) return Err(read.error());
  // Without a "filesystem" key the field keeps the default that DetectedVolume gives it.
  if (value.is_object()) {
    if (const Value* filesystem = json_fields::find_key(value, "filesystem")) {
      if (auto read = read_text_into(*filesystem, volume.filesystem); !read) return Err(read.error());
    }
  }
  volume.name = std::filesystem::path(volume.mount_point).filename().string();
  volume.is_removable = true;
  volume.is_writable = true;
  return volume;
}

// The folders stand in for the system's removable volumes; their sizes are
// read each time the page asks, as the platform's detection does.
Result<volumes::Detector> volumes_detector(const Value& value) {
  auto listed = json_fields::read_list<volumes::DetectedVolume, read_volume>(value);
  if (!listed) return Err(listed.error());
  // The detector owns its list and updates it in place, hence mutable; each call returns a copy.
  return volumes::Detector([listed = std::move(*listed)]() mutable {
    for (auto& volume : listed) {
      struct statvfs vfs{};
      // A folder that statvfs cannot read is still listed, with the sizes it had before.
      if (::statvfs(volume.mount_point.c_str(), &vfs) == 0) {
        // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes make 4096000. The cast
        // comes first so that the product is formed in 64 bits. Free space uses f_bavail, the
        // blocks open to unprivileged users.
        volume.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        volume.free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      }
    }
    return Result<std::vector<volumes::DetectedVolume>>(listed);
  });
}

}  // namespace

// Works on its own copy of the base settings, so an error halfway discards the partial changes and
// the caller's settings stay as they were.
Result<ServiceSettings> read_services(const Value& services, ServiceSettings base) {
  if (!services.is_object()) return Err("`services` must be an object, found " + json_fields::describe(services));
  using Reader = std::function<Status(const Value&, ServiceSettings&)>;
  // Makes a reader for one member, so the table below can pair each key with a field. The member
  // pointer is captured by value because the reader outlives this call.
  auto text_field = [](std::string ServiceSettings::* field) -> Reader {
    return [field](const Value& value, ServiceSettings& settings) { return read_text_into(value, settings.*field); };
  };
  auto millis_field = [](std::chrono::milliseconds ServiceSettings::* field) -> Reader {
    return [field](const Value& value, ServiceSettings& settings) { return read_millis_into(value, settings.*field); };
  };
  const std::map<std::string, Reader, std::less<>> fields = {
      {"allowed_domains", [](const Value& value,
                             ServiceSettings& settings) { return read_domains_into(value, settings.allowed_domains); }},
      {"musicbrainz_root", text_field(&ServiceSettings::musicbrainz_root)},
      {"coverartarchive_root", text_field(&ServiceSettings::coverartarchive_root)},
      {"wikidata_query_root", text_field(&ServiceSettings::wikidata_query_root)},
      {"wikimedia_upload_root", text_field(&ServiceSettings::wikimedia_upload_root)},
      {"wikipedia_root", text_field(&ServiceSettings::wikipedia_root)},
      {"connect_to", text_field(&ServiceSettings::connect_to)},
      {"ca_file", text_field(&ServiceSettings::ca_file)},
      {"no_proxy", text_field(&ServiceSettings::no_proxy)},
      {"metadata_spacing_ms", millis_field(&ServiceSettings::metadata_spacing)},
      {"media_spacing_ms", millis_field(&ServiceSettings::media_spacing)},
      {"timeout_ms", millis_field(&ServiceSettings::timeout)},
  };
  // Walks the keys of the file, not those of the table, so a misspelt key is an error instead of a
  // setting silently left at its base value.
  for (const auto& [key, value] : services.items()) {
    const auto field = fields.find(key);
    if (field == fields.end()) return Err("`services`: unknown key `" + key + "`");
    if (auto read = field->second(value, base); !read) return Err("`services`: field `" + key + "`: " + read.error());
  }
  return base;
}

namespace {
std::optional<Value> loaded_hooks;
}  // namespace

// The pointer leads into loaded_hooks itself, so it holds only as long as that object is not
// assigned again.
const Value* loaded() { return loaded_hooks ? &*loaded_hooks : nullptr; }

Status apply_from_environment(volumes::Detector& detect_volumes) {
  const char* path = std::getenv("VELQUIN_TEST_HOOKS_FILE");
  // An empty variable counts as unset: nothing is read and start-up goes on with the settings it
  // has.
  if (path == nullptr || *path == '\0') return Ok();
  auto fail = [&](const std::string& message) {
    return Err("Failed to read test hooks file " + std::string(path) + ": " + message);
  };
  auto text = file_read::read_whole_file(path);
  if (!text) return fail(text.error());
  auto hooks = json_fields::parse(*text);
  if (!hooks) return fail(hooks.error());
  if (!hooks->is_object()) return fail("expected an object, found " + json_fields::describe(*hooks));
  if (const Value* services = json_fields::find_key(*hooks, "services")) {
    // Starts from production(), not from the current settings. They take effect before "volumes"
    // is read, so an error there returns with them already in place; start_backend then gives up
    // with that error.
    auto settings = read_services(*services, service_settings::ServiceSettings::production());
    if (!settings) return fail(settings.error());
    service_settings::set_current(std::move(*settings));
  }
  if (const Value* listed = json_fields::find_key(*hooks, "volumes")) {
    auto detector = volumes_detector(*listed);
    if (!detector) return fail("`volumes`: " + detector.error());
    detect_volumes = std::move(*detector);
  }
  // Comes last, so loaded() gives an object only once everything in it was applied. The move also
  // ends the use of the pointers found in hooks above.
  loaded_hooks = std::move(*hooks);
  // Goes to stderr because the headless harness keeps stdout for its JSON lines.
  std::fprintf(stderr, "[test-hooks] active\n");
  return Ok();
}

#endif

}  // namespace velquin::test_hooks
