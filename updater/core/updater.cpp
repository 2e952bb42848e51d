/*
 * Runs setup programs unattended in two ways: a suite update described by command-line options,
 * and a USB driver update chosen with --usbdriver. Both copy the installer into sealed memory
 * while checking size and digest, run that copy under a time limit, delete the file and write a
 * result to disk. They take the same named lock, so the two kinds of update never overlap. The
 * suite path notes which services ran beforehand, starts them again afterwards and can fall back
 * to a previous installer. The driver path asks the website for an offer and downloads the
 * installer itself.
 */
#include "updater/core/updater.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/ini.h"
#include "common/json.h"
#include "common/suite_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/named_objects.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sealed_file.h"
#include "platform/service_manager.h"
#include "system/updates/manifest.h"
#include "system/updates/running_update.h"
#include "system/updates/updates.h"
#include "system/updates/web_client.h"

namespace updater {
namespace {

constexpr const char* kRenderer = "OrvikRenderer";
constexpr const char* kServer = "OrvikServer";
constexpr const char* kSystem = "OrvikSystem";

// Strict decimal parser: signs, spaces and an empty text are refused, and *out is written only on
// success, so a caller's old value survives a failure.
bool parse_u64(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551615 the last step has v =
    // 1844674407370955161 and d = 5, the limit equals v and the digit is taken; with a final 6 the
    // limit drops by one and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Deletes a file, trying up to five times a second apart (an installer that
// has just ended may still hold it). A missing file counts as deleted.
void delete_with_retries(const std::string& path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    // No pause follows the last attempt, so the waiting adds up to four seconds. Giving up is
    // silent: callers carry on with the file still there.
    if (attempt < 4) platform::sleep_ms(1000);
  }
}

// The path comes first because it becomes argv[0]; the bytes that run come from RunHow::exec_fd.
// The log lands in the same folder that callers use as the working folder.
std::vector<std::string> installer_argv(const std::string& installer, const std::string& folder) {
  return {installer, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-",
          "/LOG=" + platform::path_join(folder, "install.log")};
}

// How run_and_wait starts a program.
struct RunHow {
  // The descriptor must stay open until run_and_wait returns; both installer callers close their
  // sealed copy after that.
  int exec_fd = -1;  // run this descriptor instead of argv[0]
  std::string working_folder;
  // The program ends, with what it started, when this process ends however it
  // ends: an installer must not run on alone once nobody records its outcome.
  bool end_with_this_process = false;
  // Lets the child write to this program's standard output; used for the relaunched copy in
  // usbdriver_mode.
  bool pass_standard_output = false;
};

// Runs a program and waits at most limit_ms (negative: no limit). The exit
// code, or -1 when it could not start or did not end in time; a program that
// did not end in time is ended with everything it started.
int run_and_wait(const std::vector<std::string>& argv, const RunHow& how, int64_t limit_ms, bool* started,
                 int* start_error) {
  platform::SpawnOptions o;
  // A group of its own lets a timeout end the program together with its children without touching
  // this process.
  o.own_process_group = true;
  o.exec_fd = how.exec_fd;
  o.working_folder = how.working_folder;
  o.end_group_with_parent = how.end_with_this_process;
  o.pass_standard_output = how.pass_standard_output;
  platform::ChildProcess child;
  int err = 0;
  *started = platform::process_spawn(argv, o, &child, &err);
  // start_error may be null for callers that don't report the reason. Since -1 also means a
  // timeout, *started is what tells the two apart.
  if (!*started) {
    if (start_error) *start_error = err;
    return -1;
  }
  // Kept aside because the group may still have to be ended after process_wait has dealt with
  // child.
  const int leader = child.pid;
  int code = 0;
  // The wait takes an int, so larger limits are capped at INT32_MAX ms, about 24.8 days. Negative
  // limits pass through unchanged and mean no limit.
  if (platform::process_wait(&child, limit_ms > INT32_MAX ? INT32_MAX : static_cast<int>(limit_ms), &code)) {
    // Ended by a signal (a crash, a kill, or its guard killed): what it started
    // is left without anyone to finish it, and ends too.
    if (how.end_with_this_process && code >= 128) platform::process_kill_group(leader);
    return code;
  }
  platform::process_kill_group(child);
  // The group has just been killed, so this second wait needs no limit; it collects the ended
  // child and its exit code is dropped.
  platform::process_wait(&child, -1, nullptr);
  return -1;
}

// The installer copied into sealed memory, checked on the way in against the
// expected size and SHA-256: the bytes checked are the bytes that run, even
// when the file is rewritten in place afterwards. False when the file is
// missing, not a regular file, a link, of another size or another digest.
bool installer_sealed_copy(const std::string& installer, const std::string& sha256, uint64_t size,
                           platform::SealedFile* copy) {
  // The digest is fed from the copy callback, so it covers the bytes as they go into the sealed
  // copy, not a separate read of the file. The expected digest must be lower-case hex, since it is
  // compared as text with the output of hex_lower.
  updates::Sha256 hash;
  if (!hash.ok()) return false;
  std::string digest;
  return platform::sealed_file_copy(installer, size, [&](const void* d, size_t n) { return hash.update(d, n); },
                                    copy, nullptr) &&
         copy->size() == size && hash.finish(&digest) && updates::hex_lower(digest) == sha256;
}

}  // namespace

// Reads name and value pairs. An unknown name is skipped along with its value, a trailing name
// without a value is ignored, and a repeated name takes its last value. Succeeds only with an
// installer path, a 64-character digest and a nonzero size.
bool updater_parse_args(const std::vector<std::string>& args, UpdaterOptions* o) {
  if (args.size() < 2) return false;
  bool size_ok = false;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--installer") o->installer = value;
    else if (name == "--sha256") o->sha256 = value;
    else if (name == "--size") size_ok = parse_u64(value, &o->size) && o->size != 0;
    else if (name == "--suite") o->suite = value;
    else if (name == "--prev-url") o->prev_url = value;
    else if (name == "--prev-sha256") o->prev_sha256 = value;
    else if (name == "--prev-size") {
      // A malformed previous size does not fail the parse. Zero merely turns off the rollback in
      // updater_run, so the update itself still goes ahead.
      if (!parse_u64(value, &o->prev_size)) o->prev_size = 0;
    } else if (name == "--prev-suite") o->prev_suite = value;
  }
  // parse_u64 leaves o->size alone on failure, so a size from an earlier --size or from the caller
  // has to be cleared here to make the final test fail.
  if (!size_ok) o->size = 0;
  return !o->installer.empty() && o->sha256.size() == 64 && o->size != 0;
}

UpdaterEnv updater_default_env() {
  UpdaterEnv env;
  env.data_folder = program_data_dir();
  env.services = &platform::service_manager();
  return env;
}

// A query that fails counts as not running, so such a service is not put on the list to start
// again.
bool service_is_running(const UpdaterEnv& env, const std::string& name) {
  platform::ServiceState state;
  return env.services->query_state(name, &state) && state == platform::ServiceState::Running;
}

bool updater_start_service(const UpdaterEnv& env, const std::string& name, uint64_t limit_ms) {
  return updates::suite_service_start(*env.services, name, limit_ms, env.poll_ms);
}

// Checks and runs one installer, then starts the given services in order. The installer file is
// deleted on each path, success or failure. r.finished means the installer ended by itself in
// time, whatever its exit code; r.ok also needs exit code 0 and a successful start of the listed
// services.
InstallResult updater_install_suite(const UpdaterEnv& env, const std::string& installer, const std::string& sha256,
                                    uint64_t size, const std::vector<std::string>& services,
                                    const std::string& updates_folder) {
  InstallResult r;
  platform::SealedFile copy;
  if (!installer_sealed_copy(installer, sha256, size, &copy)) {
    delete_with_retries(installer);
    r.message = "installer check failed";
    return r;
  }
  if (env.installer_checked) env.installer_checked(installer);
  bool started = false;
  int start_error = 0;
  RunHow how;
  how.exec_fd = copy.fd();
  how.working_folder = updates_folder;
  how.end_with_this_process = true;
  const int code = run_and_wait(installer_argv(installer, updates_folder), how,
                                static_cast<int64_t>(env.installer_limit_ms), &started, &start_error);
  copy.close();
  if (!started) {
    delete_with_retries(installer);
    r.message = "cannot start the installer (error " + std::to_string(start_error) + ": " +
                platform::errno_text(start_error) + ")";
    return r;
  }
  r.finished = code >= 0;
  delete_with_retries(installer);
  if (!r.finished) {
    r.message = "installer did not finish in time";
    return r;
  }
  if (code != 0) {
    r.message = "installer failed (exit code " + std::to_string(static_cast<unsigned>(code)) + ")";
    return r;
  }
  // From here the installer has succeeded, so a failure below returns finished true with ok false.
  // The first service that does not start ends the loop, and later ones are not tried in this
  // call.
  uint32_t error = 0;
  if (!env.services->connect(false, &error)) {
    r.message = "cannot open the service manager";
    return r;
  }
  for (const auto& name : services)
    if (!updater_start_service(env, name, env.service_limit_ms)) {
      r.message = name + " did not start after the update";
      return r;
    }
  r.ok = true;
  return r;
}

// Returns 0 when the requested version was installed, 1 when it was not, even if the rollback
// worked, and 3 when the lock could not be taken.
int updater_run(const UpdaterEnv& env, const UpdaterOptions& o) {
  platform::NamedMutex mutex;
  if (!mutex.open(kUpdaterMutex) || !mutex.try_lock()) return 3;
  platform::sleep_ms(env.settle_ms);
  const std::string folder = platform::path_join(env.data_folder, "Updates");

  // Taken before the installer runs, because afterwards the state no longer tells what was in use.
  // kSystem is tracked apart: it is not among the services an install must start to count as
  // successful, but it joins the recovery list further down.
  std::vector<std::string> running;
  bool system_ran = false;
  uint32_t error = 0;
  if (env.services->connect(false, &error)) {
    for (const char* name : {kRenderer, kServer})
      if (service_is_running(env, name)) running.push_back(name);
    system_ran = service_is_running(env, kSystem);
  }
  // Noted beside the running update: should this process be ended before it
  // finishes, the System service starts these again and records the outcome.
  const std::string updating = platform::path_join(env.data_folder, "updating.json");
  updates::running_update_record_note_services(updating, o.suite, running);

  InstallResult first = updater_install_suite(env, o.installer, o.sha256, o.size, running, folder);
  std::string message = first.ok ? "updated" : first.message;
  bool rolled_back = false;
  // Needs the address, digest and size of the previous installer; prev_suite only appears in the
  // message. With a working rollback the message reads like "installer failed (exit code 5);
  // previous version 1.2 restored".
  if (!first.ok && !o.prev_url.empty() && o.prev_sha256.size() == 64 && o.prev_size != 0) {
    const std::string prev = platform::path_join(folder, "setup-previous.exe");
    std::string download_error;
    if (!updates::https_download_verified(o.prev_url, prev, o.prev_size, o.prev_sha256, &download_error)) {
      message += "; rollback download failed: " + download_error;
    } else {
      InstallResult back = updater_install_suite(env, prev, o.prev_sha256, o.prev_size, running, folder);
      if (back.ok) {
        rolled_back = true;
        message += "; previous version " + o.prev_suite + " restored";
      } else {
        message += "; rollback failed: " + back.message;
      }
    }
  }
  // Also after an installer that did not finish in time: it has been ended,
  // with everything it started, so nothing is left to stop the services again.
  if (!first.ok && !rolled_back && env.services->connect(false, &error)) {
    // Unlike the loop in updater_install_suite, this one goes on after a failure, so one service
    // that will not start does not keep the others down. The names that failed are gathered for
    // the message.
    std::vector<std::string> names = running;
    if (system_ran) names.push_back(kSystem);
    std::string failed;
    for (const auto& name : names)
      if (!updater_start_service(env, name, env.service_limit_ms)) failed += (failed.empty() ? "" : ", ") + name;
    if (!names.empty())
      message += failed.empty() ? "; the services were started again" : "; could not start again: " + failed;
  }
  // The outcome is written before updating.json is removed. In the reverse order, a process ended
  // between the two steps would leave neither a result nor the note the System service works from.
  updates::update_result_write(folder, first.ok, rolled_back, o.suite, message);
  platform::file_remove(updating);
  mutex.unlock();
  mutex.close();
  return first.ok ? 0 : 1;
}

// ------------------------------------------------------------ USB driver

std::string usbdriver_folder(const UsbDriverEnv& env) {
  return platform::path_join(env.data_folder, "OrvikUSBDriver Updates");
}

// Takes the first DisplayVersion in the OrvikUSBDriver section. A missing file, a missing entry or
// a value longer than 63 characters gives an empty string, which usbdriver_mode treats as not
// installed.
std::string usbdriver_installed_version(const std::string& data_folder) {
  std::string text;
  if (!ini_read_file(platform::path_join(data_folder, "installed.ini"), text)) return {};
  std::string section;
  for (const IniLine& line : ini_parse(text)) {
    if (line.kind == IniLine::Kind::Section) {
      section = line.name;
      continue;
    }
    if (section == "OrvikUSBDriver" && line.name == "DisplayVersion")
      return line.value.size() > 63 ? std::string() : line.value;
  }
  return {};
}

void usbdriver_result_write(const std::string& folder, bool ok, const std::string& from, const std::string& to,
                            const std::string& message) {
  const std::string body = std::string("{\"ok\":") + json_bool_text(ok) + ",\"from\":" + json_write_string(from) +
                           ",\"to\":" + json_write_string(to) + ",\"message\":" + json_write_string(message) +
                           ",\"when\":" + json_write_string(updates::utc_time_text()) + "}";
  // Replaces the previous result whole, so the file holds just the latest outcome.
  updates::file_replace_atomic(platform::path_join(folder, "update-result.json"), body);
}

namespace {

void usb_print(const std::string& text) {
  std::printf("Orvik USB Driver update: %s\n", text.c_str());
  // Flushed per line, because standard output is buffered when it goes to a pipe or file and
  // progress would otherwise show up late.
  std::fflush(stdout);
}

}  // namespace

// Works in two stages. Started from elsewhere, it copies itself into the run folder, starts that
// copy and returns its exit code; the copy finds its own path equal to the target and does the
// update. Having nothing to install, or failing to check for updates, returns 0 and writes no
// result file.
int usbdriver_mode(const UsbDriverEnv& env) {
  const std::string folder = usbdriver_folder(env);
  const std::string run = platform::path_join(folder, "run");
  platform::make_dirs(env.data_folder);
  // Root-only: the copy that runs as root must not be replaceable by others.
  updates::folder_create_system_only(folder);
  updates::folder_create_system_only(run);
  const std::string copy = platform::path_join(run, "orvikupdate");
  if (strcasecmp(env.self_path.c_str(), copy.c_str()) != 0) {
    std::string bytes;
    // The process id in the name keeps two simultaneous starts from writing to the same temporary
    // file.
    const std::string temp = copy + "." + std::to_string(platform::process_current_id()) + ".tmp";
    if (!platform::file_read_all(env.self_path, bytes, 1ull << 30) ||
        file_write_atomic_via(temp, copy, bytes) != AtomicWrite::ok || ::chmod(copy.c_str(), 0700) != 0) {
      const int e = errno ? errno : EIO;
      usb_print("cannot copy orvikupdate (error " + std::to_string(e) + ": " + platform::errno_text(e) + ")");
      return 1;
    }
    bool started = false;
    RunHow how;
    how.working_folder = run;
    // Every step of the copy is reported on this program's standard output.
    how.pass_standard_output = true;
    // No time limit here, as the copy applies the limit to the installer itself.
    const int code = run_and_wait({copy, "--usbdriver"}, how, -1, &started, nullptr);
    return !started || code < 0 ? 1 : code;
  }
  // Taken only in the second stage. If the first stage held the lock while waiting, its own copy
  // would be refused.
  platform::NamedMutex mutex;
  if (!mutex.open(kUpdaterMutex) || !mutex.try_lock()) {
    usb_print("another update is running");
    return 1;
  }
  const updates::UpdatesSettings settings = updates::updates_settings_load(env.data_folder);
  updates::WebSettings web;
  web.user_agent = settings.user_agent;
  web.ca_file = settings.ca_file;
  // Must come before the website call and the download, which rely on these settings.
  updates::web_settings_set(web);
  updates::CheckContext context;
  context.product = "usbdriver";
  context.version = usbdriver_installed_version(env.data_folder);
  context.website_base = settings.website_base;
  updates::manifest_key_parse(
      settings.public_key_hex.empty() ? updates::kDefaultUpdatePublicKey : settings.public_key_hex,
      &context.manifest_key);
  const std::string installed = context.version;
  if (installed.empty()) {
    usb_print("Orvik USB Driver is not installed");
    return 0;
  }
  updates::CheckResult check = updates::website_startup_call(context);
  if (!check.ok) {
    usb_print("version " + installed + ", could not check for updates: " + check.error);
    return 0;
  }
  const updates::OfferedUpdate offer = updates::update_availability(context, check.manifest);
  if (!offer.info.available) {
    usb_print("version " + installed + " is up to date");
    return 0;
  }
  const std::string offered = offer.info.version;
  const std::string setup = platform::path_join(folder, "OrvikUSBDriver-Setup.exe");
  std::string error;
  if (!updates::https_download_verified(check.manifest.installer.url, setup, check.manifest.installer.size,
                                        check.manifest.installer.sha256, &error)) {
    usb_print("download of version " + offered + " failed: " + error);
    usbdriver_result_write(folder, false, installed, offered, "download failed: " + error);
    return 1;
  }
  usb_print("installing version " + offered + " (was " + installed + ")");
  bool started = false;
  // Stays -1 unless the installer runs to its end, so ok below cannot become true by default.
  int code = -1;
  // Checked again as it is copied into sealed memory: the copy is what runs.
  platform::SealedFile sealed;
  if (installer_sealed_copy(setup, check.manifest.installer.sha256, check.manifest.installer.size, &sealed)) {
    if (env.installer_checked) env.installer_checked(setup);
    RunHow how;
    how.exec_fd = sealed.fd();
    how.working_folder = folder;
    how.end_with_this_process = true;
    code = run_and_wait(installer_argv(setup, folder), how, static_cast<int64_t>(env.installer_limit_ms), &started,
                        nullptr);
  }
  sealed.close();
  delete_with_retries(setup);
  // Read again from installed.ini after the run, since exit code 0 alone is not enough. If 1.3.0
  // was offered but the file still says 1.2.0, the message is "installer exit code 0, installed
  // version 1.2.0" and the mode returns 1.
  const std::string now = usbdriver_installed_version(env.data_folder);
  const bool ok = code == 0 && now == offered;
  std::string message;
  if (ok)
    message = "updated to " + offered;
  else
    message = (code < 0 ? std::string("the installer did not finish") : "installer exit code " + std::to_string(code)) +
              ", installed version " + (now.empty() ? std::string("unknown") : now);
  usb_print(message);
  usbdriver_result_write(folder, ok, installed, offered, message);
  return ok ? 0 : 1;
}

// Picks the mode: a lone --usbdriver runs the driver update, anything else is parsed as suite
// options, and unusable options return 2 before anything is touched.
int updater_main(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--usbdriver") {
    UsbDriverEnv env;
    env.data_folder = program_data_dir();
    env.self_path = platform::executable_path();
    return usbdriver_mode(env);
  }
  UpdaterOptions o;
  if (!updater_parse_args(args, &o)) return 2;
  const updates::UpdatesSettings settings = updates::updates_settings_load(program_data_dir());
  updates::WebSettings web;
  web.user_agent = settings.user_agent;
  web.ca_file = settings.ca_file;
  // Needed even though the main installer is already on disk, because a rollback in updater_run
  // downloads the previous one.
  updates::web_settings_set(web);
  return updater_run(updater_default_env(), o);
}

}  // namespace updater
