/*
 * Exercises the update library from the online check to the recorded outcome, against a test
 * website, signing keys made for the run and a simulated service manager. The fixture publishes a
 * signed manifest for 0.4.13 while 0.4.12 counts as installed, runs one check, and gives the
 * library a host whose callbacks read and fill the fixture's fields. Library threads call these
 * callbacks, so the shared fields are atomic or sit behind one mutex, and tests wait for those
 * threads before judging the outcome. Two tests swap the recorded start for the real updater
 * program; others write the files of an interrupted update by hand.
 */
#include "system/updates/updates.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <algorithm>
#include <sstream>

#include "common/suite_files.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "system/updates/testing/test_site.h"
#include "system/updates/web_client.h"

namespace updates {
namespace {

using updates_test::read_file;
using updates_test::write_file;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits up to 60 s for a condition.
template <class F>
bool eventually(F done) {
  // 6000 rounds of 10 ms make the 60 s; the time done() itself takes comes on top.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

// Whether a process has ended (a zombie counts), waiting up to 10 s.
bool ended(int pid) {
  // 1000 rounds of 10 ms make the 10 s.
  for (int i = 0; i < 1000; ++i) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the search runs from the end. In "123 (sh) S 1" the last parenthesis is at 7 and the
    // state letter at 9.
    const size_t paren = stat.rfind(')');
    // An empty or cut-off text is taken as a process that is gone. A zombie has ended too and
    // merely waits for its parent to collect it, which may never happen for a process whose
    // starter was killed.
    if (stat.empty() || paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The renderer and the media server as services of the simulated manager: a
// program that reports itself running and stays.
class StandInServices {
 public:
  // Registers both services with a shell script each as their program; nothing is started yet.
  // Scripts, status files and "broken-" markers share the root folder.
  explicit StandInServices(const std::string& root) : root_(root) {
    ::mkdir(root_.c_str(), 0755);
    for (const char* name : {"OrvikRenderer", "OrvikServer"}) {
      const std::string bin = root_ + "/" + name + ".sh";
      // The "broken-" marker is looked for at each start, so a test can make a service fail by
      // creating a file, without registering it anew. The status is written under another name and
      // moved into place, so a reader never meets half a file. The exec keeps the shell's process
      // id, which makes the pid noted from $$ that of the lasting sleep.
      write_file(bin, "#!/bin/sh\n[ -e '" + root_ + "/broken-" + name + "' ] && exit 1\n"
                      "printf 'state=RUNNING\\ncontrols=1\\nexit=0\\nspecific=0\\ncheckpoint=0\\nhint=0\\npid=%s\\n' $$"
                      " > '" + root_ + "/" + name + ".status.t' && mv '" + root_ + "/" + name + ".status.t' '" + root_ +
                      "/" + name + ".status'\nexec sleep 60\n");
      ::chmod(bin.c_str(), 0755);
      platform::ServiceConfig cfg;
      cfg.name = name;
      cfg.binary_path = bin;
      uint32_t error = 0;
      platform::service_manager().create_service(cfg, &error);
    }
  }
  // Without this the scripts' sleeps would outlive the test by up to 60 s.
  ~StandInServices() { stop_all(); }
  // Kills what the status files name, then waits until the manager no longer reports the service
  // running, so that the next start begins from a stopped state.
  void stop_all() {
    for (const char* name : {"OrvikRenderer", "OrvikServer"}) {
      const std::string st = read_file(root_ + "/" + name + ".status");
      const size_t at = st.find("pid=");
      // The number begins 4 characters after the start of "pid=". A missing file or a pid of 0
      // leaves 0, and that must not reach kill: signal target 0 means the caller's own process
      // group, here the test itself.
      const int pid = at == std::string::npos ? 0 : std::atoi(st.c_str() + at + 4);
      if (pid > 0) ::kill(pid, SIGKILL);
      eventually([&] { return !running(name); });
    }
  }
  // The answer of start_service is not looked at; what counts is whether the service reports
  // itself running within the 60 s of eventually.
  bool start(const char* name) {
    uint32_t error = 0;
    platform::service_manager().start_service(name, {}, &error);
    return eventually([&] { return running(name); });
  }
  // A failed query counts as not running.
  bool running(const char* name) {
    platform::ServiceState state = platform::ServiceState::Stopped;
    return platform::service_manager().query_state(name, &state) && state == platform::ServiceState::Running;
  }
  // The cast is valid only while service_manager() gives the simulated manager, which the fixture
  // asks for through ORVIK_SERVICE_MANAGER. With another kind of manager it would be undefined
  // behaviour.
  std::vector<std::string> journal(const char* name) {
    return static_cast<platform::SimulatedServiceManager&>(platform::service_manager()).journal(name);
  }
  // Shell lines that stop both, as an installer does.
  std::string stop_script() const {
    // For each service the lines read the pid from its status file, kill it and write a stopped
    // status with pid 0. The numeric test with its errors discarded skips an empty or odd pid, and
    // the check for the file skips a service that never ran. As pid 0 is left behind, a later
    // stop_all sends no signal to an id that may belong to another process by then.
    std::string stop;
    for (const char* name : {"OrvikRenderer", "OrvikServer"})
      stop += "f='" + root_ + "/" + name + ".status'; if [ -f \"$f\" ]; then p=$(sed -n 's/^pid=//p' \"$f\"); "
              "[ \"$p\" -gt 0 ] 2>/dev/null && kill \"$p\"; printf 'state=STOPPED\\npid=0\\n' > \"$f\"; fi\n";
    return stop;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Shared ground of the tests: the folder and the keys live for the whole suite, while the data
// folder, the website and the host are made anew for each test. By the end of SetUp the library
// holds the checked manifest, so a test can ask for an install at once.
class UpdatesTest : public ::testing::Test {
 protected:
  // The environment is set here, ahead of the first test, because the data folder and the kind of
  // service manager are chosen through it. The keys are made once and serve all tests of the
  // suite.
  static void SetUpTestSuite() {
    root_ = new std::string(updates_test::temp_folder("updates"));
    ::setenv("ProgramData", root_->c_str(), 1);
    ::setenv("ORVIK_SERVICE_MANAGER", "simulated", 1);
    pki_ = new updates_test::TestPki;
    ASSERT_TRUE(pki_->make(*root_));
  }
  static void TearDownTestSuite() {
    // Comes before the deletes, since the command still needs the folder's name.
    updates_test::run("rm -rf '" + *root_ + "'");
    delete pki_;
    delete root_;
  }

  // The order matters: the website needs the keys, the host needs the website's address and the
  // updater's path, and the check at the end needs both the host and the published manifest.
  void SetUp() override {
    data_ = *root_ + "/Orvik Audio";
    // Records, results and updates.conf of the test before would otherwise change the mode or make
    // the library believe an update is running.
    updates_test::run("rm -rf '" + data_ + "'");
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    site_ = std::make_unique<updates_test::TestSite>(*pki_);
    ASSERT_TRUE(site_->ok());
    // The content is of no interest, only that its size and hash match the manifest: 100000 bytes
    // are served, and the manifest names the same number.
    installer_ = std::string(100000, 'i');
    site_->set_file("setup.exe", installer_);
    updater_ = data_ + "/orvikupdate-build";
    // The fixture's start callback only notes the call, so this script is not run; tests compare
    // its content with the copy the library makes.
    write_file(updater_, "#!/bin/sh\nexit 0\n");
    // The suite here is older than the published 0.4.13, which is what turns the manifest into an
    // offer.
    installed_ = {{"renderer", "0.4.12"}, {"suite", "0.4.12"}, {"releaseDate", "2026-11-01"}};
    host_set();
    publish(updates_test::manifest_json("0.4.13", site_->file_url("setup.exe"), updates_test::sha256_hex(installer_),
                                        installer_.size()));
    ASSERT_NE(check_run_once("test"), "");
  }

  // The host's callbacks hold a pointer to this fixture, so a library thread still at work after
  // the test would call into a destroyed object. Requests and installs are waited for first, as a
  // hand-over may start the watcher, and then the watcher itself.
  void TearDown() override {
    updates_wait_idle_for_tests();
    EXPECT_TRUE(updates_wait_watch_ended_for_tests(60000));
    check_set_done_hook(nullptr);
  }

  // Builds a host that answers from the fixture's fields. Callbacks touching plain fields take
  // mu_, as the library may call them from its own threads; a test that changes such a field while
  // threads run must take it too.
  void host_set() {
    UpdatesHost h;
    h.data_folder = data_;
    h.updater_path = updater_;
    h.settings.website_base = site_->base();
    h.settings.public_key_hex = pki_->public_key_hex;
    h.settings.ca_file = pki_->ca_pem;
    h.installed_version = [this](const std::string& n) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = installed_.find(n);
      // A name without an entry gives an empty version.
      return it == installed_.end() ? std::string() : it->second;
    };
    h.running_as_service = [this] { return service_.load(); };
    h.log_info = [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back("info " + t);
    };
    h.log_warn = [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back("warn " + t);
    };
    h.renderer_update_mode = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return renderer_mode_;
    };
    h.server_update_mode = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return server_mode_;
    };
    // Stands in for starting the updater: notes the arguments and the folder, starts no process,
    // and reports start_error_ as the outcome. With 0 the library goes on as if an updater ran, so
    // "updating.json" stays until the test removes it.
    h.start_detached = [this](const std::vector<std::string>& argv, const std::string& folder, int* error) {
      std::lock_guard<std::mutex> lock(mu_);
      started_.push_back(argv);
      folders_.push_back(folder);
      *error = start_error_;
      return start_error_ == 0;
    };
    h.renderer_is_playing = [this] { return playing_.load(); };
    // Ignores both time limits: it reports that the library has come to wait, then blocks until
    // the test sets release_. That lets a test act in the middle of a ten-minute wait without
    // spending the time. The condition variable gives mu_ back while waiting, so log and version
    // callbacks go on working.
    h.renderer_wait_stopped = [this](uint64_t, uint64_t) {
      std::unique_lock<std::mutex> lock(mu_);
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return release_; });
      return quiet_;
    };
    // No updater runs behind the stand-in start: nothing to watch.
    h.running_update_poll_ms = 0;
    updates_host_set(h);
  }

  // Signs the manifest with the trusted key and makes it the website's answer. The library learns
  // of it only at the next check, so a test calls check_run_once afterwards.
  void publish(const std::string& manifest) {
    site_->set_startup("{\"manifest_file\":" + json_write_string(pki_->envelope(manifest)) + "}");
  }

  // Compares whole lines, including the "info " or "warn " the callbacks put in front, so a
  // changed level fails a test just as a changed text does.
  bool log_has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : log_)
      if (l == line) return true;
    return false;
  }

  // Returns a copy, so the caller can look at it without holding mu_.
  std::vector<std::vector<std::string>> started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

  std::string status() { return updates_status_json(); }

  // Pointers, because they are filled in SetUpTestSuite and freed in TearDownTestSuite, outside
  // the life of a single fixture object.
  static std::string* root_;
  static updates_test::TestPki* pki_;
  std::string data_;
  std::unique_ptr<updates_test::TestSite> site_;
  std::string installer_;
  std::string updater_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::map<std::string, std::string> installed_;
  std::string renderer_mode_, server_mode_;
  std::vector<std::string> log_;
  std::vector<std::vector<std::string>> started_;
  std::vector<std::string> folders_;
  // 0 lets the start succeed; another value is handed out as the system's error number.
  int start_error_ = 0;
  // The handshake of the simulated wait for silence: the callback sets waiting_, the test sets
  // release_, and quiet_ is the answer, true meaning the renderer stayed stopped long enough.
  // release_ is not reset by the callback, so later waits return at once.
  bool waiting_ = false, release_ = false, quiet_ = true;
  // Atomic rather than under mu_, so tests can switch them with a plain assignment while library
  // threads read them.
  std::atomic<bool> service_{true};
  std::atomic<bool> playing_{false};
};
std::string* UpdatesTest::root_ = nullptr;
updates_test::TestPki* UpdatesTest::pki_ = nullptr;

// The cases fit one order of precedence: a mode in updates.conf, then the renderer's setting, then
// the media server's, then "ask". So "ask" from the renderer beats "all" from the server, and
// "mode=ask" in the file beats "all" from both.
TEST_F(UpdatesTest, ModeFromFileAndTheOtherProgramsSettings) {
  struct Case {
    // A missing file differs from an empty one in how it arises, not in the outcome: the last case
    // has a file without a mode and still follows the renderer.
    const char* conf;  // nullptr: no updates.conf
    const char* renderer;
    const char* server;
    const char* want;
  } cases[] = {
      {nullptr, "all", "", "all"},        {nullptr, "All", "", "ask"},       {nullptr, "", "all", "all"},
      {nullptr, "", "", "ask"},           {nullptr, "ask", "all", "ask"},    {"# x\nmode=all\n", "", "", "all"},
      {"mode=ask\n", "all", "all", "ask"}, {"", "all", "", "all"},
  };
  for (const auto& c : cases) {
    ::unlink((data_ + "/updates.conf").c_str());
    if (c.conf) write_file(data_ + "/updates.conf", c.conf);
    {
      std::lock_guard<std::mutex> lock(mu_);
      renderer_mode_ = c.renderer;
      server_mode_ = c.server;
    }
    EXPECT_EQ(updates_mode_read(), c.want) << (c.conf ? c.conf : "(none)") << "|" << c.renderer << "|" << c.server;
  }
  std::string message;
  // Modes are compared with their exact case: "All" is refused here, and above it falls back to
  // "ask" when it comes from the renderer.
  EXPECT_FALSE(updates_set_mode("All", &message));
  EXPECT_EQ(message, "unknown setting");
  EXPECT_TRUE(updates_set_mode("ask", &message));
  EXPECT_EQ(message, "saved");
  // The file still holds the empty text of the last case before this call, so the line read here
  // was written by updates_set_mode.
  EXPECT_EQ(read_file(data_ + "/updates.conf"), "mode=ask\n");
}

// Follows one offer through being shown, put off, offered again and finally becoming pointless.
TEST_F(UpdatesTest, OfferLaterAndStatus) {
  std::string s = status();
  EXPECT_NE(s.find("\"update\":{\"available\":true,\"version\":\"0.4.13\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"orvik\":{\"product\":\"renderer\",\"version\":\"0.4.12\",\"release_date\":\"2026-11-01\""),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"updateMode\":\"ask\",\"busy\":false"), std::string::npos) << s;
  // Putting off hides the offer but keeps the manifest; the status tells the two apart by "later",
  // which separates a declined update from none at all.
  updates_later();
  s = status();
  EXPECT_NE(s.find("\"available\":false"), std::string::npos) << s;
  EXPECT_NE(s.find("\"later\":true"), std::string::npos) << s;
  // The next ok check offers it again.
  check_set_done_hook(updates_auto_trigger);
  check_run_once("test");
  s = status();
  EXPECT_NE(s.find("\"available\":true"), std::string::npos) << s;
  EXPECT_NE(s.find("\"later\":false"), std::string::npos) << s;
  // The installed suite is the offered one: nothing offered.
  {
    std::lock_guard<std::mutex> lock(mu_);
    installed_["suite"] = "0.4.13";
  }
  // No check runs between the change and this status, so the offer has to be worked out from the
  // installed versions on each call: 0.4.13 installed against 0.4.13 published leaves nothing.
  EXPECT_NE(status().find("\"available\":false"), std::string::npos);
}

TEST_F(UpdatesTest, CheckRequestAndBadSignature) {
  std::string message;
  // Returns at once with "checking" while the check runs on a thread of the library, hence the
  // wait before the status is read.
  ASSERT_TRUE(updates_check_request(&message));
  EXPECT_EQ(message, "checking");
  updates_wait_idle_for_tests();
  EXPECT_NE(status().find("\"message\":\"checked\""), std::string::npos);

  updates_test::TestPki other;
  // A second key pair makes a properly formed envelope whose signature does not fit the public key
  // in the settings.
  ASSERT_TRUE(other.make(updates_test::temp_folder("other")));
  site_->set_startup("{\"manifest_file\":" + json_write_string(other.envelope("{}")) + "}");
  const std::string summary = check_run_once("asked for on the System tab");
  // "ok" speaks of the website's answer, not of the manifest: the call succeeded, so it is true,
  // while the empty suite shows that nothing usable came with it.
  EXPECT_EQ(summary, "{\"ok\":true,\"error\":\"\",\"suite\":\"\"}");
  EXPECT_TRUE(log_has("warn check (asked for on the System tab): the update manifest's signature does not verify - "
                      "no update is offered"));
  // The manifest of the last good check is kept.
  EXPECT_TRUE(check_manifest_get().valid);
  updates_test::run("rm -rf '" + other.dir + "'");

  // A manifest for this platform that cannot be used: the log says why.
  publish(updates_test::manifest_json("0.4.14", site_->file_url("setup.exe"), std::string(63, 'a'), 0));
  check_run_once("asked for on the System tab");
  EXPECT_TRUE(log_has("warn check (asked for on the System tab): the update manifest cannot be used: the "
                      "installer's sha256 has 63 characters, not 64; the installer's size is not a number of bytes "
                      "above 0 - no update is offered"));
  // The newer but unusable 0.4.14 has not replaced the manifest of the earlier check.
  EXPECT_EQ(check_manifest_get().suite, "0.4.13");

  // One error answer is queued for the next call; the status then carries the website's error
  // behind "check failed: ".
  site_->fail_next({500});
  ASSERT_TRUE(updates_check_request(&message));
  updates_wait_idle_for_tests();
  EXPECT_NE(status().find("\"message\":\"check failed: Orvik Audio website: not now (HTTP 500)\""), std::string::npos)
      << status();
}

// Each refusal is set up alone, and its cause is taken away before the next one, so the message
// can come from one reason only.
TEST_F(UpdatesTest, InstallRefusals) {
  std::string message;
  service_ = false;
  EXPECT_FALSE(updates_install_request(false, &message));
  EXPECT_EQ(message, "updates install only when Orvik System runs as the Linux service");
  service_ = true;
  playing_ = true;
  // The first argument is force. Without it a playing renderer is a refusal;
  // InstallHandsOverToTheUpdater passes true in the same state and gets its install.
  EXPECT_FALSE(updates_install_request(false, &message));
  EXPECT_EQ(message, "music is playing - installing stops it");
  playing_ = false;
  // The record alone marks an update as running. Its "when" need not be a readable time for that,
  // and the suite in the status text comes from the record.
  write_file(data_ + "/updating.json", "{\"suite\":\"0.4.13\",\"by\":\"renderer\",\"when\":\"x\"}");
  EXPECT_FALSE(updates_install_request(false, &message));
  EXPECT_EQ(message, "an update is already being installed");
  EXPECT_NE(status().find("\"busy\":true,\"message\":\"installing 0.4.13\""), std::string::npos) << status();
  ::unlink((data_ + "/updating.json").c_str());
  {
    std::lock_guard<std::mutex> lock(mu_);
    installed_["suite"] = "0.4.13";
  }
  EXPECT_FALSE(updates_install_request(false, &message));
  EXPECT_EQ(message, "no update available");
  // None of the four refusals may have reached the start callback.
  EXPECT_TRUE(started().empty());
}

TEST_F(UpdatesTest, InstallHandsOverToTheUpdater) {
  // The "previous" entry is what yields the --prev- arguments expected below. Its address is
  // passed on as it stands, so nothing has to be served there.
  publish(updates_test::manifest_json(
      "0.4.13", site_->file_url("setup.exe"), updates_test::sha256_hex(installer_), installer_.size(),
      ",\"previous\":{\"suite\":\"0.4.12\",\"url\":\"https://127.0.0.1/prev.exe\",\"sha256\":\"" +
          std::string(64, 'c') + "\",\"size\":77}"));
  check_run_once("test");
  std::string message;
  playing_ = true;
  ASSERT_TRUE(updates_install_request(true, &message));
  EXPECT_EQ(message, "downloading 0.4.13");
  // The request only reports "downloading"; download, copy and start happen on a library thread
  // that must end before the results are compared.
  updates_wait_idle_for_tests();
  const std::string folder = data_ + "/Updates";
  const std::string copy = folder + "/run/orvikupdate";
  const std::string setup = folder + "/setup-0.4.13.exe";
  ASSERT_EQ(started().size(), 1u) << status();
  // The whole vector is compared, so order matters too: the program path first, then the
  // installer's path, hash, size (100000) and suite, then the same values of the previous version.
  EXPECT_EQ(started()[0], (std::vector<std::string>{copy, "--installer", setup, "--sha256",
                                                    updates_test::sha256_hex(installer_), "--size",
                                                    std::to_string(installer_.size()), "--suite", "0.4.13",
                                                    "--prev-url", "https://127.0.0.1/prev.exe", "--prev-sha256",
                                                    std::string(64, 'c'), "--prev-size", "77", "--prev-suite",
                                                    "0.4.12"}));
  EXPECT_EQ(read_file(setup), installer_);
  // The updater is started from a copy in "Updates/run", not from its installed path; the copy
  // must equal the source byte for byte.
  EXPECT_EQ(read_file(copy), read_file(updater_));
  // The updater's copy works in its own folder.
  EXPECT_EQ(folders_, std::vector<std::string>{folder + "/run"});
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Only the owner may enter the folder, since a program about to be run with the service's rights
  // lies in it. The mask cuts the file type bits off the mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const UpdateEvent running = update_running_read();
  // The simulated updater never removes the record, so it is still there after the hand-over, and
  // its message field carries the "by" value.
  EXPECT_TRUE(running.present);
  EXPECT_EQ(running.suite, "0.4.13");
  EXPECT_EQ(running.message, "renderer");
  EXPECT_TRUE(log_has("info installing 0.4.13 (confirmed on the System tab)"));
  EXPECT_TRUE(log_has("info installing 0.4.13 - the Renderer and the Media Server stop and start again"));
}

// The whole road: the System side downloads and hands over to the real
// updater program, which runs the stand-in installer and records the result
// that the status then shows.
TEST_F(UpdatesTest, EndToEndWithTheUpdaterProgram) {
  const std::string marker = data_ + "/installer-ran";
  // Besides its arguments the installer says where it and its starter work.
  const std::string script = "#!/bin/sh\necho \"$@\" > '" + marker + "'\npwd > '" + data_ + "/installer-cwd'\n"
                             "readlink /proc/$PPID/cwd > '" + data_ + "/updater-cwd'\nexit 0\n";
  // The served file is now a script, so the manifest must be published again with the script's own
  // hash and size; the values from SetUp would make the download fail its comparison.
  site_->set_file("setup.exe", script);
  publish(updates_test::manifest_json("0.4.13", site_->file_url("setup.exe"), updates_test::sha256_hex(script),
                                      script.size()));
  check_run_once("test");
  // Starts from the fixture's host and changes only what this test needs, so logging, versions and
  // data folder stay connected to the fixture.
  UpdatesHost h = updates_host();
  // Needs orvikupdate to have been built into this folder beforehand.
  h.updater_path = std::string(ORVIK_BINARY_DIR) + "/bin/orvikupdate";
  h.start_detached = [](const std::vector<std::string>& argv, const std::string& folder, int* error) {
    return platform::process_spawn_detached(argv, folder, error);
  };
  // A value above 0 turns the watcher on, which the fixture keeps off; 50 ms lets the test notice
  // the end soon.
  h.running_update_poll_ms = 50;
  updates_host_set(h);
  std::string message;
  ASSERT_TRUE(updates_install_request(false, &message)) << message;
  // Covers the download and the hand-over only. The updater is a separate process and is waited
  // for by its files below.
  updates_wait_idle_for_tests();
  EXPECT_NE(status().find("\"busy\":true,\"message\":\"installing 0.4.13\""), std::string::npos) << status();
  const std::string result = data_ + "/Updates/update-result.json";
  // Waits up to 30 s (300 times 100 ms) for both signs: the result is there and the record is
  // gone. Stopping at the result alone could catch the updater before it has tidied up.
  for (int i = 0; i < 300 && (!exists(result) || exists(data_ + "/updating.json")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(exists(result));
  EXPECT_TRUE(exists(marker));
  EXPECT_FALSE(exists(data_ + "/updating.json"));
  EXPECT_FALSE(exists(data_ + "/Updates/setup-0.4.13.exe"));
  // The two folders differ on purpose of the design shown here: the installer works in "Updates",
  // the updater that starts it in "Updates/run".
  EXPECT_EQ(read_file(data_ + "/installer-cwd"), data_ + "/Updates\n");
  EXPECT_EQ(read_file(data_ + "/updater-cwd"), data_ + "/Updates/run\n");
  // The hand-over text gives way to the outcome once the update has ended.
  EXPECT_TRUE(updates_wait_watch_ended_for_tests(60000));
  const std::string s = status();
  EXPECT_NE(s.find("\"last_update\":{\"ok\":true,\"rolled_back\":false,\"suite\":\"0.4.13\",\"message\":\"updated\""),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"busy\":false,\"message\":\"installed 0.4.13\""), std::string::npos) << s;
}

// The System tab's install with an installer that takes its time, and
// orvikupdate killed outright while it runs: the installer ends with it, and
// this service records the update as interrupted, starts the services it
// stopped, removes the download and says so.
TEST_F(UpdatesTest, KilledUpdaterIsFinishedByTheService) {
  StandInServices services(data_ + "/service-manager");
  ASSERT_TRUE(services.start("OrvikRenderer"));
  ASSERT_TRUE(services.start("OrvikServer"));
  const std::string pids = data_ + "/installer.pids";
  // It stops both services, starts a helper, says its own id, the helper's and
  // its starter's (the updater, parent of the guard that leads its group), and waits.
  const std::string script = "#!/bin/sh\n" + services.stop_script() +
                             "sleep 60 &\necho $$ $! $(cut -d' ' -f4 /proc/$PPID/stat) > '" + pids + ".t'\n"
                             "mv '" + pids + ".t' '" + pids + "'\nwait\n";
  site_->set_file("setup.exe", script);
  publish(updates_test::manifest_json("0.4.13", site_->file_url("setup.exe"), updates_test::sha256_hex(script),
                                      script.size()));
  check_run_once("test");
  UpdatesHost h = updates_host();
  h.updater_path = std::string(ORVIK_BINARY_DIR) + "/bin/orvikupdate";
  h.start_detached = [](const std::vector<std::string>& argv, const std::string& folder, int* error) {
    return platform::process_spawn_detached(argv, folder, error);
  };
  h.running_update_poll_ms = 50;
  // Each service gets up to 20 s to come back, looked at every 50 ms.
  h.service_start_limit_ms = 20000;
  h.service_poll_ms = 50;
  updates_host_set(h);
  std::string message;
  ASSERT_TRUE(updates_install_request(false, &message)) << message;
  updates_wait_idle_for_tests();
  ASSERT_TRUE(eventually([&] { return exists(pids); })) << status();
  int installer = 0, helper = 0, updater = 0;
  std::istringstream(read_file(pids)) >> installer >> helper >> updater;
  // Ids of 0 and 1 must not reach the kill below: 0 would signal the test's own process group and
  // 1 is the system's first process. A failed read leaves 0 and stops the test here.
  ASSERT_GT(updater, 1);
  // The installer stops the services before it writes its ids, so by now the renderer is known to
  // be down.
  EXPECT_FALSE(services.running("OrvikRenderer"));
  EXPECT_NE(status().find("\"busy\":true,\"message\":\"installing 0.4.13\""), std::string::npos) << status();
  // SIGKILL cannot be caught, so the updater has no chance to write a result or remove its record;
  // whatever is found afterwards was done by others.
  ASSERT_EQ(::kill(updater, SIGKILL), 0);

  // Both are looked at before the watcher is waited for: a surviving installer could still change
  // files while the services are started again.
  EXPECT_TRUE(ended(installer)) << "the installer runs on alone";
  EXPECT_TRUE(ended(helper)) << "what the installer started runs on alone";
  ASSERT_TRUE(updates_wait_watch_ended_for_tests(60000));
  const UpdateEvent result = update_result_read();
  EXPECT_TRUE(result.present);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.suite, "0.4.13");
  const std::string outcome = "orvikupdate ended before the update finished; the services were started again";
  EXPECT_EQ(result.message, outcome);
  EXPECT_TRUE(services.running("OrvikRenderer"));
  EXPECT_TRUE(services.running("OrvikServer"));
  const auto journal = services.journal("OrvikRenderer");
  // The test's own start passes no arguments, so an entry with "noboot" belongs to the start made
  // when the update was finished.
  EXPECT_NE(std::find(journal.begin(), journal.end(), "start noboot"), journal.end());
  EXPECT_FALSE(exists(data_ + "/Updates/setup-0.4.13.exe"));
  EXPECT_FALSE(exists(data_ + "/updating.json"));
  const std::string s = status();
  EXPECT_NE(s.find("\"busy\":false,\"message\":" + json_escape("update 0.4.13 interrupted: " + outcome)),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"last_update\":{\"ok\":false,\"rolled_back\":false,\"suite\":\"0.4.13\",\"message\":" +
                   json_escape(outcome)),
            std::string::npos)
      << s;
  EXPECT_TRUE(log_has("warn update 0.4.13 interrupted: " + outcome));
}

// What this service finds of an update when it starts, or while it runs.
TEST_F(UpdatesTest, InterruptedUpdatesAreFinishedFromTheirRecord) {
  StandInServices services(data_ + "/service-manager");
  UpdatesHost h = updates_host();
  h.service_start_limit_ms = 20000;
  h.service_poll_ms = 50;
  updates_host_set(h);
  const std::string record = data_ + "/updating.json";
  const std::string folder = data_ + "/Updates";
  const std::string result_file = folder + "/update-result.json";
  // What an updater leaves when it got as far as its own verdict; the case that uses it expects
  // this text to survive unchanged.
  const std::string stored = "{\"ok\":false,\"rolled_back\":true,\"suite\":\"0.4.13\",\"message\":\"installer failed "
                             "(exit code 3); previous version 0.4.12 restored\",\"when\":\"2026-12-01 10:05 UTC\"}";
  // Shared beginning of the records; each case adds its list of services and the closing brace.
  const std::string noted = "{\"suite\":\"0.4.13\",\"by\":\"renderer\",\"when\":\"2026-12-01 10:00 UTC\",\"services\":";
  struct Case {
    const char* what;
    std::string record;
    // Seconds by which the record's file time is set back; 0 leaves it fresh. The age decides when
    // no services are noted: at 180 s the update is finished, at 10 s it is left alone, since an
    // updater may just be starting. With a services list present, even an empty one, a fresh
    // record is finished at once.
    int age_s;
    // The test then holds the mutex as a working updater would. That outweighs the age: a record
    // 180 s old is left alone.
    bool mutex_held;
    bool result_after;  // the updater wrote its result after the record
    // Makes the renderer's script exit at once, so its start fails. The message then names the
    // renderer, while the media server listed after it is started all the same.
    bool broken_renderer;
    bool finished;
    std::string message;  // the stored result's message afterwards ("" none)
    // The services that must run afterwards. The first case also lists "sshd", "OrvikSystem" and a
    // second "OrvikServer", yet expects the plain success message, so the extra names neither
    // count as failures nor appear in the text.
    std::vector<const char*> running;
    std::string status;  // the status text afterwards ("" unchanged)
  } cases[] = {
      {"services noted", noted + "[\"OrvikServer\",\"sshd\",\"OrvikSystem\",\"OrvikServer\"]}", 0, false, false,
       false, true, "orvikupdate ended before the update finished; the services were started again", {"OrvikServer"},
       "update 0.4.13 interrupted: orvikupdate ended before the update finished; the services were started again"},
      {"none noted", noted + "[]}", 0, false, false, false, true, "orvikupdate ended before the update finished", {},
       "update 0.4.13 interrupted: orvikupdate ended before the update finished"},
      {"ended before noting, record old", "{\"suite\":\"0.4.13\",\"by\":\"renderer\",\"when\":\"x\"}", 180, false,
       false, false, true, "orvikupdate ended before the update finished", {},
       "update 0.4.13 interrupted: orvikupdate ended before the update finished"},
      {"ended before noting, record young", "{\"suite\":\"0.4.13\",\"by\":\"renderer\",\"when\":\"x\"}", 10, false,
       false, false, false, "", {}, ""},
      {"updater still works", noted + "[\"OrvikRenderer\"]}", 180, true, false, false, false, "", {}, ""},
      {"result written, record left", noted + "[\"OrvikRenderer\"]}", 0, false, true, false, true,
       "installer failed (exit code 3); previous version 0.4.12 restored", {},
       "update 0.4.13 failed: installer failed (exit code 3); previous version 0.4.12 restored"},
      {"a service that does not come back", noted + "[\"OrvikRenderer\",\"OrvikServer\"]}", 0, false, false, true,
       true, "orvikupdate ended before the update finished; could not start again: OrvikRenderer", {"OrvikServer"},
       "update 0.4.13 interrupted: orvikupdate ended before the update finished; could not start again: "
       "OrvikRenderer"},
      {"not an object, old", "[1]", 180, false, false, false, true, "orvikupdate ended before the update finished", {},
       "the update interrupted: orvikupdate ended before the update finished"},
  };
  // The result and the marker of the case before are removed first, or they would decide this
  // case.
  for (const auto& c : cases) {
    ::mkdir(folder.c_str(), 0700);
    ::unlink(result_file.c_str());
    ::unlink((services.root() + "/broken-OrvikRenderer").c_str());
    if (c.broken_renderer) write_file(services.root() + "/broken-OrvikRenderer", "");
    write_file(record, c.record);
    if (c.age_s) updates_test::run("touch -d '-" + std::to_string(c.age_s) + " seconds' '" + record + "'");
    // With a result newer than the record only the tidying is left: the stored message stays, and
    // the renderer named in the record is not started.
    if (c.result_after) {
      // The pause gives the result a file time clearly after the record's; written back to back,
      // the two could carry the same time.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      write_file(result_file, stored);
    }
    // Three files to tell deletion apart: both downloaded installers must go, the log must stay.
    write_file(folder + "/setup-0.4.13.exe", "new");
    write_file(folder + "/setup-previous.exe", "old");
    write_file(folder + "/install.log", "log");
    platform::NamedMutex updater;
    if (c.mutex_held) {
      // Opens the mutex under the updater's own name. The case depends on a lock held through this
      // handle keeping out the library's handle in the same process.
      ASSERT_TRUE(updater.open(kUpdaterMutex));
      ASSERT_TRUE(updater.try_lock());
    }
    EXPECT_EQ(update_interrupted_finish(), c.finished) << c.what;
    updater.unlock();
    // Record and installers go together: all deleted when the update was finished, all untouched
    // when it was left alone.
    EXPECT_EQ(exists(record), !c.finished) << c.what;
    EXPECT_EQ(exists(folder + "/setup-0.4.13.exe"), !c.finished) << c.what;
    EXPECT_EQ(exists(folder + "/setup-previous.exe"), !c.finished) << c.what;
    EXPECT_TRUE(exists(folder + "/install.log")) << c.what;
    const UpdateEvent r = update_result_read();
    EXPECT_EQ(r.present, !c.message.empty()) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    // Only for results written by the call itself; the stored one has "rolled_back" true and would
    // fail here.
    if (c.finished && !c.result_after) {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_FALSE(r.rolled_back) << c.what;
      // A record that is not an object, "[1]", holds no suite, so the result's suite is empty and
      // the status speaks of "the update" instead.
      EXPECT_EQ(r.suite, c.record[0] == '{' ? "0.4.13" : "") << c.what;
    }
    for (const char* name : {"OrvikRenderer", "OrvikServer"}) {
      // Compares as strings; a plain find on these char pointers would compare addresses.
      const bool want = std::find_if(c.running.begin(), c.running.end(),
                                     [&](const char* n) { return std::string(n) == name; }) != c.running.end();
      EXPECT_EQ(services.running(name), want) << c.what << " " << name;
    }
    // Cases that are left alone set no status text, so there is nothing to compare.
    if (!c.status.empty()) {
      EXPECT_NE(status().find("\"busy\":false,\"message\":" + json_escape(c.status)), std::string::npos)
          << c.what << ": " << status();
    }
    // Everything stops again for the next case.
    services.stop_all();
    ::unlink(record.c_str());
  }
}

// At start-up the watcher finishes an interrupted update on its own, and a
// status read meanwhile neither deletes the record nor offers an install.
TEST_F(UpdatesTest, AtStartUpTheWatcherFinishesAnInterruptedUpdate) {
  StandInServices services(data_ + "/service-manager");
  const std::string record = data_ + "/updating.json";
  ::mkdir((data_ + "/Updates").c_str(), 0700);
  write_file(data_ + "/Updates/setup-0.4.13.exe", "new");
  write_file(record, "{\"suite\":\"0.4.13\",\"by\":\"server\",\"when\":\"x\",\"services\":[\"OrvikRenderer\"]}");
  // 300 s old and with no updater holding its mutex, the record clearly belongs to an update that
  // has ended.
  updates_test::run("touch -d '-300 seconds' '" + record + "'");
  // Until the update is finished, the leftover record still counts as a running one: busy, nothing
  // on offer, and further installs refused.
  const std::string s = status();
  EXPECT_NE(s.find("\"busy\":true,\"message\":\"installing 0.4.13\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"available\":false"), std::string::npos) << s;
  EXPECT_TRUE(exists(record));
  std::string message;
  EXPECT_FALSE(updates_install_request(false, &message));
  EXPECT_EQ(message, "an update is already being installed");

  UpdatesHost h = updates_host();
  // Must be set before the watcher is started, as the fixture's 0 means that nothing is watched.
  h.running_update_poll_ms = 50;
  h.service_start_limit_ms = 20000;
  h.service_poll_ms = 50;
  updates_host_set(h);
  updates_watch_running_update();
  ASSERT_TRUE(updates_wait_watch_ended_for_tests(60000));
  EXPECT_FALSE(exists(record));
  EXPECT_FALSE(exists(data_ + "/Updates/setup-0.4.13.exe"));
  EXPECT_TRUE(services.running("OrvikRenderer"));
  // The record names only the renderer, so the media server is not started, although it is
  // registered too.
  EXPECT_FALSE(services.running("OrvikServer"));
  EXPECT_EQ(update_result_read().message,
            "orvikupdate ended before the update finished; the services were started again");
}

// Each case breaks another step of the preparation and checks the reason shown and that neither an
// installer nor a record is left; a leftover record would block later installs as already running.
TEST_F(UpdatesTest, FailedPreparationsLeaveNothing) {
  const std::string sha = updates_test::sha256_hex(installer_);
  struct Case {
    const char* what;
    std::string manifest;
    // 13 is the system's number for "Permission denied", which the message spells out; the other
    // cases use 0 and fail before the start.
    int start_error;
    std::string status;
  } cases[] = {
      {"hash differs",
       updates_test::manifest_json("0.4.13", site_->file_url("setup.exe"), std::string(64, 'd'), installer_.size()), 0,
       "update not started: download SHA-256 does not match the manifest"},
      {"suite not digits and dots", updates_test::manifest_json("0.4.13;x", site_->file_url("setup.exe"), sha,
                                                                 installer_.size()),
       0, "update not started: the manifest's suite version is not digits and dots"},
      {"hash in capitals", updates_test::manifest_json("0.4.13", site_->file_url("setup.exe"),
                                                        "ABCDEF" + sha.substr(6), installer_.size()),
       0, "update not started: the installer's SHA-256 is not 64 hex digits"},
      {"updater does not start",
       updates_test::manifest_json("0.4.13", site_->file_url("setup.exe"), sha, installer_.size()), 13,
       "update not started: cannot start orvikupdate (error 13: Permission denied)"},
  };
  for (const auto& c : cases) {
    publish(c.manifest);
    check_run_once("test");
    {
      std::lock_guard<std::mutex> lock(mu_);
      start_error_ = c.start_error;
    }
    // Called directly instead of through updates_install_request, so the work runs on this thread
    // and its outcome can be read right after it returns. The capitals case keeps 64 characters (6
    // new ones plus 58 of the real hash), and its message shows that the form is judged before the
    // content is compared.
    updates_install("confirmed on the System tab");
    const std::string s = status();
    EXPECT_NE(s.find("\"message\":" + json_escape(c.status)), std::string::npos) << c.what << ": " << s;
    // Matters most for the last case, where the download was good and the failure came only at the
    // start.
    EXPECT_FALSE(exists(data_ + "/Updates/setup-0.4.13.exe")) << c.what;
    EXPECT_FALSE(exists(data_ + "/updating.json")) << c.what;
  }
}

// Goes through the three ways of mode "all": nothing playing, a wait that is called off, and a
// wait that ends in an install. Each install is counted through the recorded starts.
TEST_F(UpdatesTest, AutomaticInstallWaitsForTheMusicToStop) {
  service_ = true;
  std::string message;
  // Nothing plays: the mode change installs at once.
  ASSERT_TRUE(updates_set_mode("all", &message));
  updates_wait_idle_for_tests();
  EXPECT_TRUE(log_has("info installing 0.4.13 (automatically, nothing playing)"));
  ASSERT_EQ(started().size(), 1u);
  ::unlink((data_ + "/updating.json").c_str());

  // Playing: it waits; the mode set back to ask meanwhile cancels it.
  playing_ = true;
  updates_auto_trigger();
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Goes on only once the library is inside the wait callback; a mode change made earlier would
    // not test the cancelling.
    cv_.wait(lock, [this] { return waiting_; });
  }
  EXPECT_NE(status().find("\"waiting\":true"), std::string::npos);
  updates_auto_trigger();  // a second trigger does not wait beside the first
  // Set before the wait is released, so the library has to read the mode again after waiting, not
  // rely on what it saw before.
  ASSERT_TRUE(updates_set_mode("ask", &message));
  {
    std::lock_guard<std::mutex> lock(mu_);
    release_ = true;
  }
  cv_.notify_all();
  updates_wait_idle_for_tests();
  // Still the one start from the first part: the released wait installed nothing.
  EXPECT_EQ(started().size(), 1u);
  EXPECT_NE(status().find("\"waiting\":false"), std::string::npos);

  // Played, then stopped long enough: installed with the ten-minute reason.
  {
    std::lock_guard<std::mutex> lock(mu_);
    // release_ stays true, so the next wait returns at once with quiet_, which is true.
    waiting_ = false;
  }
  ASSERT_TRUE(updates_set_mode("all", &message));
  updates_wait_idle_for_tests();
  // The text names the default stopped_for_ms (600000 ms, 10 minutes); the simulated wait took no
  // time.
  EXPECT_TRUE(log_has("info installing 0.4.13 (automatically, after 10 minutes of Stop)"));
  EXPECT_EQ(started().size(), 2u);
}

// A stored failure turns into a success only when the renderer runs, the installed suite is the
// result's, and the message has the expected wording. The parts below break one condition at a
// time.
TEST_F(UpdatesTest, StoredResultIsCorrectedOnlyWhenTheServiceRuns) {
  platform::ServiceManager& mgr = platform::service_manager();
  platform::ServiceConfig cfg;
  cfg.name = "OrvikRenderer";
  // Merely a valid path; the test never starts the service but reports its state by hand.
  cfg.binary_path = "/bin/true";
  uint32_t error = 0;
  mgr.create_service(cfg, &error);
  ::mkdir((data_ + "/Updates").c_str(), 0700);
  const std::string result = data_ + "/Updates/update-result.json";
  auto stored = [&](const std::string& suite, const std::string& msg) {
    write_file(result, "{\"ok\":false,\"rolled_back\":false,\"suite\":\"" + suite + "\",\"message\":\"" + msg +
                           "\",\"when\":\"2026-12-01 10:00 UTC\"}");
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    installed_["suite"] = "0.4.13";
  }
  // Not running: stays a failure.
  stored("0.4.13", "Tavrin did not start after the update");
  update_result_correct();
  EXPECT_FALSE(update_result_read().ok);
  // Running now: rewritten as success.
  platform::ServiceStatus running;
  running.state = platform::ServiceState::Running;
  mgr.report_status("OrvikRenderer", running);
  update_result_correct();
  // "ok" and the message change, while the time stays that of the original result.
  EXPECT_EQ(read_file(result),
            "{\"ok\":true,\"rolled_back\":false,\"suite\":\"0.4.13\",\"message\":\"updated\",\"when\":\"2026-12-01 "
            "10:00 UTC\"}");
  // The renderer still counts as running here. The first pair differs in the suite (0.4.12 against
  // the installed 0.4.13), the second in the message, and each alone keeps the failure.
  for (auto [suite, msg] : {std::pair<std::string, std::string>{"0.4.12", "Tavrin did not start after the update"},
                            {"0.4.13", "OrvikRenderer did not start after the update"}}) {
    stored(suite, msg);
    update_result_correct();
    EXPECT_FALSE(update_result_read().ok) << suite << " " << msg;
  }
  const std::string s = status();
  EXPECT_NE(s.find("\"last_update\":{\"ok\":false"), std::string::npos) << s;
}

// Drives the real background thread through two refused calls to a good one, with a schedule cut
// down to seconds.
TEST_F(UpdatesTest, BackgroundCheckRetriesUntilTheWebsiteAnswers) {
  check_stop_reset_for_tests();
  // Atomic, because the hook runs on the background thread while the test polls the count.
  std::atomic<int> hooks{0};
  check_set_done_hook([&hooks] { ++hooks; });
  UpdatesHost h = updates_host();
  // The first try comes at once and the next after 1 s; the daily recheck keeps its 86400 s and
  // cannot add a call during the test.
  h.retry_delays_s = {0, 1};
  h.network_wait = nullptr;
  updates_host_set(h);
  // SetUp has already made one check, so only the difference counts.
  const int before = site_->startup_calls();
  site_->fail_next({500, 500});
  ASSERT_TRUE(check_thread_start());
  // Three TLS exchanges and a 1 s pause: generous for sanitizer builds on a busy machine.
  for (int i = 0; i < 600 && hooks.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(hooks.load(), 1);
  // Longer than the 1 s retry delay, so a retry wrongly made after the good answer would show up
  // as a fourth call.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(site_->startup_calls() - before, 3);
  EXPECT_TRUE(log_has("info check (at start-up): failed - Orvik Audio website: not now (HTTP 500)"));
  EXPECT_TRUE(log_has("info check (again after a failed check): ok, Orvik Audio suite 0.4.13"));
  // The hook refers to a local variable of this test and has to go before that ends.
  check_set_done_hook(nullptr);
}

// Runs one check for each kind of answer and compares the state the update card gets. An answer
// without a manifest is "ok", while one whose manifest cannot be used is "failed", although the
// website itself answered.
TEST_F(UpdatesTest, CheckStateFollowsTheLastCheck) {
  updates_test::TestPki other;
  ASSERT_TRUE(other.make(updates_test::temp_folder("other")));
  const std::string good = updates_test::manifest_json("0.4.13", site_->file_url("setup.exe"),
                                                       updates_test::sha256_hex(installer_), installer_.size());
  struct Case {
    const char* what;
    int status;            // the website's answer: 200, or an error status
    std::string envelope;  // "manifest_file"; empty: none
    const char* state;
    const char* error;
  } cases[] = {
      {"a manifest", 200, pki_->envelope(good), "ok", ""},
      {"the website fails", 500, "", "failed", "Orvik Audio website: not now (HTTP 500)"},
      {"no manifest: nothing to offer", 200, "", "ok", ""},
      {"signed by another key", 200, other.envelope(good), "failed",
       "the update manifest's signature does not verify"},
      {"a manifest that cannot be used", 200,
       pki_->envelope(updates_test::manifest_json("0.4.13", "", std::string(64, 'a'), 10)), "failed",
       "the update manifest cannot be used: the installer has no url"},
  };
  for (const Case& c : cases) {
    site_->set_startup(c.envelope.empty() ? "{}" : "{\"manifest_file\":" + json_write_string(c.envelope) + "}");
    // The queued error answers a single call, so the next case gets its own answer again.
    if (c.status != 200) site_->fail_next({c.status});
    check_run_once("test");
    EXPECT_EQ(check_state_json(), std::string("{\"state\":\"") + c.state + "\",\"error\":" +
                                      json_write_string(c.error) + "}")
        << c.what;
    // The closing brace in the expected text pins "check" as the last member of the status.
    EXPECT_NE(status().find(",\"check\":" + check_state_json() + "}"), std::string::npos) << c.what;
  }
  updates_test::run("rm -rf '" + other.dir + "'");
}

// Without a website nothing may be asked, whichever way a check is begun: by request, by the
// background thread or by the direct call.
TEST_F(UpdatesTest, NoWebsiteMakesNoCheck) {
  UpdatesHost h = updates_host();
  h.settings.website_base.clear();
  h.retry_delays_s = {0, 1};
  h.network_wait = nullptr;
  updates_host_set(h);
  const int before = site_->startup_calls();
  // SetUp's check succeeded, yet the state is "unset": the missing website outweighs an earlier
  // result.
  EXPECT_EQ(check_state_json(), "{\"state\":\"unset\",\"error\":\"\"}");
  std::string message;
  EXPECT_FALSE(updates_check_request(&message));
  EXPECT_EQ(message, "no update website is set (websiteUrl in [Updates] of OrvikSystem.ini)");
  check_stop_reset_for_tests();
  // Starting succeeds even without a website; the thread finds that out by itself and logs it.
  ASSERT_TRUE(check_thread_start());
  const std::string said = "info no update website is set (websiteUrl in [Updates] of " + data_ +
                           "/Orvik System/OrvikSystem.ini) - no online check is made";
  // Waits up to 30 s (600 times 50 ms) for the line, which is written on the background thread.
  for (int i = 0; i < 600 && !log_has(said); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(log_has(said));
  // The updater's own check, on the same context, asks nobody either.
  CheckContext c = check_context_fill();
  EXPECT_EQ(c.website_base, "");
  const CheckResult r = website_startup_call(c);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "no update website is set");
  // The thread said so and ended: nothing was asked.
  EXPECT_EQ(site_->startup_calls(), before);
  EXPECT_NE(status().find(",\"check\":{\"state\":\"unset\",\"error\":\"\"}}"), std::string::npos) << status();
  // Clears the state of the background check, so that a later test can start it afresh.
  check_stop_reset_for_tests();
}

// Needs neither host nor website, so it runs without the fixture, in a folder of its own.
TEST(UpdatesSettings, ReadFromTheIniFile) {
  const std::string dir = updates_test::temp_folder("settings");
  ::mkdir((dir + "/Orvik System").c_str(), 0755);
  // No file exists yet, so the defaults come back; the warning pointer may be left out.
  UpdatesSettings s = updates_settings_load(dir);
  // No website until a deployment names one.
  EXPECT_EQ(s.website_base, "");
  // One file with several traps: the same key in another section, which must not count, spaces
  // around the value, a slash at its end and a key that is not hex.
  write_file(dir + "/Orvik System/OrvikSystem.ini",
             "[Other]\nwebsiteUrl=https://wrong\n[Updates]\nwebsiteUrl = https://example.org/ \nuserAgent=Test/1\n"
             "updatePublicKey=xyz\nwebCaFile=/etc/ca.pem\n");
  std::string warning;
  s = updates_settings_load(dir, &warning);
  EXPECT_EQ(s.website_base, "https://example.org");
  EXPECT_EQ(s.user_agent, "Test/1");
  EXPECT_EQ(s.ca_file, "/etc/ca.pem");
  // The unusable "xyz" is dropped rather than kept: empty stands for the built-in default, and the
  // warning tells why.
  EXPECT_EQ(s.public_key_hex, "");
  EXPECT_NE(warning.find("not 128 hex digits"), std::string::npos);
  updates_test::run("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace updates
