/*
 * Runs the updater against shell scripts that play the services and the installers, all inside one
 * temporary data folder. UpdaterTest builds the folder, the simulated services and a test web
 * site; a test then starts some services, places an installer, calls updater_run and reads back
 * the exit code, the result file and the traces the scripts left. UsbDriverTest adds a
 * configuration file and a signed offer, and calls usbdriver_mode instead. Some tests start the
 * built orvikupdate program itself, which finds the same folder through the ProgramData variable.
 * Scripts, tests and updater share state only through files, so a test must remove old traces
 * before it can rely on their absence.
 */
#include "updater/core/updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/suite_files.h"
#include "platform/clock.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "system/updates/testing/test_site.h"

namespace updater {
namespace {

using updates_test::read_file;
using updates_test::sha256_hex;
using updates_test::write_file;

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Whether a process has ended (a zombie not yet reaped by its new parent
// counts), waiting up to 10 s for it.
bool ended(int pid) {
  // 1000 rounds of 10 ms make the 10 s. The wait is needed because a killed process may still be
  // listed for a moment after the updater returns.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // A process that has ended and been reaped has no /proc entry, so a file that cannot be read
    // counts as ended.
    if (!std::getline(f, stat)) return true;
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // state is looked up from the last one. In "123 (sh) Z 1" the last ')' is at index 7 and the
    // state letter at 9.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') return true;
    platform::sleep_ms(10);
  }
  return false;
}

// Only the verdict is compared in the table. An unknown name with a value does no harm, nor does a
// last name without one ("--suite"), but a missing, empty or malformed required value refuses the
// whole list. The second "--size" of "--size 10 --size 0" counts, so that list is refused.
TEST(UpdaterArgs, Table) {
  // 64 hex digits are the length of a SHA-256; sha.substr(1) below has 63 and must be refused.
  const std::string sha(64, 'a');
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"--installer", "/x/setup.exe", "--sha256", sha, "--size", "10"}, true},
      {{"--installer", "/x/setup.exe", "--sha256", sha, "--size", "0"}, false},
      {{"--installer", "/x/setup.exe", "--sha256", sha, "--size", "ten"}, false},
      {{"--installer", "/x/setup.exe", "--sha256", sha.substr(1), "--size", "10"}, false},
      {{"--installer", "", "--sha256", sha, "--size", "10"}, false},
      {{"--installer", "/x/setup.exe", "--size"}, false},
      {{"--usbdriver", "x", "--installer", "/x/setup.exe", "--sha256", sha, "--size", "10"}, true},
      {{"--Installer", "/x", "--installer", "/y", "--sha256", sha, "--size", "10", "--suite"}, true},
      {{"--installer", "/x", "--sha256", sha, "--size", "10", "--size", "0"}, false},
      {{"--installer"}, false},
  };
  for (const auto& c : cases) {
    UpdaterOptions o;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(updater_parse_args(c.args, &o), c.ok) << joined;
  }
  UpdaterOptions o;
  ASSERT_TRUE(updater_parse_args({"--installer", "/a", "--sha256", sha, "--size", "5", "--suite", "0.4.13",
                                  "--prev-url", "https://h/p", "--prev-sha256", sha, "--prev-size", "7",
                                  "--prev-suite", "0.4.12", "--installer", "/b"},
                                 &o));
  // When a name is given twice the later value wins: "/b" replaces "/a".
  EXPECT_EQ(o.installer, "/b");
  EXPECT_EQ(o.size, 5u);
  EXPECT_EQ(o.prev_size, 7u);
  EXPECT_EQ(o.prev_suite, "0.4.12");
}

// Each test gets an empty data folder, its own service manager and its own web site, while the
// root folder and the test keys are made once and shared. UsbDriverTest inherits the suite
// functions too, so they run once for each of the two classes.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(updates_test::temp_folder("updater"));
    ::setenv("ProgramData", root_->c_str(), 1);
    pki_ = new updates_test::TestPki;
    ASSERT_TRUE(pki_->make(*root_));
  }
  static void TearDownTestSuite() {
    // The folder goes first, since its path is read from root_, which is deleted below.
    updates_test::run("rm -rf '" + *root_ + "'");
    delete pki_;
    delete root_;
  }

  void SetUp() override {
    // This is the "<ProgramData>/Orvik Audio" of the header, as ProgramData was set to the root.
    // Programs started by a test inherit the variable and so work in the same folder.
    data_ = *root_ + "/Orvik Audio";
    updates_test::run("rm -rf '" + data_ + "'");
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((data_ + "/Updates").c_str(), 0700), 0);
    sm_root_ = data_ + "/service-manager";
    ::mkdir(sm_root_.c_str(), 0755);
    platform::SimulatedOptions so;
    so.root = sm_root_;
    mgr_ = std::make_unique<platform::SimulatedServiceManager>(so);
    env_.data_folder = data_;
    env_.services = mgr_.get();
    // No settling time in the tests that call updater_run directly; the default is 5 s. The limits
    // below are shortened too, so that a hanging installer or a service that does not start costs
    // seconds.
    env_.settle_ms = 0;
    env_.installer_limit_ms = 20000;
    env_.service_limit_ms = 3000;
    env_.poll_ms = 50;
    for (const char* name : {"OrvikRenderer", "OrvikServer", "OrvikSystem"}) {
      const std::string bin = sm_root_ + "/" + name + ".sh";
      // Each service is a script that reports RUNNING with its own process id and then becomes
      // "sleep 60". Because of exec the id stays the same, so killing the reported id ends the
      // service. The status is written under another name and moved into place, so a reader never
      // sees half of it. While a file "broken-<name>" exists the script exits with 1 before
      // reporting anything.
      write_file(bin, "#!/bin/sh\n[ -e '" + sm_root_ + "/broken-" + name + "' ] && exit 1\n"
                      "printf 'state=RUNNING\\ncontrols=1\\nexit=0\\nspecific=0\\ncheckpoint=0\\nhint=0\\npid=%s\\n' $$"
                      " > '" + sm_root_ + "/" + name + ".status.t' && mv '" + sm_root_ + "/" + name + ".status.t' '" +
                      sm_root_ + "/" + name + ".status'\nexec sleep 60\n");
      ::chmod(bin.c_str(), 0755);
      platform::ServiceConfig cfg;
      cfg.name = name;
      cfg.binary_path = bin;
      uint32_t error = 0;
      ASSERT_TRUE(mgr_->create_service(cfg, &error)) << error;
    }
    site_ = std::make_unique<updates_test::TestSite>(*pki_);
    ASSERT_TRUE(site_->ok());
    // The web settings hold for the whole process, so TearDown puts the defaults back.
    updates::WebSettings w;
    w.ca_file = pki_->ca_pem;
    updates::web_settings_set(w);
  }

  // The service scripts are processes of their own and would sleep on after the test, so they are
  // killed by the id in their status files.
  void TearDown() override {
    for (const char* name : {"OrvikRenderer", "OrvikServer", "OrvikSystem"}) {
      const std::string st = read_file(sm_root_ + "/" + name + ".status");
      const size_t at = st.find("pid=");
      if (at != std::string::npos) {
        const int pid = std::atoi(st.c_str() + at + 4);
        // A stopped service has "pid=0", and atoi also gives 0 for text without digits. kill with
        // 0 would signal the test's own process group, hence the check.
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    }
    updates::web_settings_set(updates::WebSettings{});
  }

  // start_service asks for the start, updater_start_service then waits up to 5 s until the service
  // runs. Without the wait the updater could look before the script has reported RUNNING and not
  // count the service among those to start again.
  void start(const char* name) {
    uint32_t error = 0;
    ASSERT_TRUE(mgr_->start_service(name, {}, &error));
    ASSERT_TRUE(updater_start_service(env_, name, 5000));
  }

  // A stand-in installer: it stops the suite's services as the real one does,
  // then ends as the outcome says.
  std::string installer(const std::string& tag, const std::string& outcome) {
    // For each service with a status file: take the id after "pid=", kill it when it is above 0,
    // then write STOPPED with id 0. The services are therefore really down when the updater's own
    // restart begins, so a service found running afterwards was started by the updater.
    std::string stop;
    for (const char* name : {"OrvikRenderer", "OrvikServer", "OrvikSystem"})
      stop += "f='" + sm_root_ + "/" + name + ".status'; if [ -f \"$f\" ]; then p=$(sed -n 's/^pid=//p' \"$f\"); "
              "[ \"$p\" -gt 0 ] 2>/dev/null && kill \"$p\"; printf 'state=STOPPED\\npid=0\\n' > \"$f\"; fi\n";
    // "ok" and "fail" end with 0 and 3. "break" reports success but leaves the file that makes the
    // renderer's script exit at its next start. "hang" waits for a helper that sleeps 60 s, longer
    // than any installer limit set in this fixture.
    std::string end;
    if (outcome == "ok") end = "exit 0\n";
    else if (outcome == "fail") end = "exit 3\n";
    // Hangs with a helper of its own; says both ids once the services are down.
    else if (outcome == "hang") end = "sleep 60 &\necho $$ $! > '" + data_ + "/hung.t'\nmv '" + data_ + "/hung.t' '" +
                                      data_ + "/hung.pid'\nwait\nexit 0\n";
    else if (outcome == "break") end = "touch '" + sm_root_ + "/broken-OrvikRenderer'\nexit 0\n";
    // The arguments and the working folder are noted before anything else, so "args-<tag>" exists
    // as soon as the installer has run at all. The tag keeps the new and the previous installer
    // apart.
    return "#!/bin/sh\necho \"$@\" > '" + data_ + "/args-" + tag + "'\npwd > '" + data_ + "/pwd-" + tag + "'\n" +
           stop + end;
  }

  // Size and hash are taken from the script itself, so the installer check passes unless a test
  // changes the options or the file afterwards. The updater removes the installer after a run, so
  // place() is called again before each further run.
  UpdaterOptions place(const std::string& script) {
    const std::string path = data_ + "/Updates/setup-0.4.13.exe";
    write_file(path, script);
    ::chmod(path.c_str(), 0700);
    UpdaterOptions o;
    o.installer = path;
    o.sha256 = sha256_hex(script);
    o.size = script.size();
    o.suite = "0.4.13";
    return o;
  }

  // The previous installer is only offered on the web site, never placed on disk, so a rollback
  // has to download it. Call this after place(), which returns options without the prev_ fields.
  void with_rollback(UpdaterOptions& o, const std::string& script) {
    site_->set_file("setup-0.4.12.exe", script);
    o.prev_url = site_->file_url("setup-0.4.12.exe");
    o.prev_sha256 = sha256_hex(script);
    o.prev_size = script.size();
    o.prev_suite = "0.4.12";
  }

  UpdateEvent result() { return update_result_read(); }
  bool running(const char* name) { return service_is_running(env_, name); }

  static std::string* root_;
  static updates_test::TestPki* pki_;
  std::string data_, sm_root_;
  // env_.services is a plain pointer to this object, so it must live as long as env_ is used.
  std::unique_ptr<platform::SimulatedServiceManager> mgr_;
  std::unique_ptr<updates_test::TestSite> site_;
  UpdaterEnv env_;
};
std::string* UpdaterTest::root_ = nullptr;
updates_test::TestPki* UpdaterTest::pki_ = nullptr;

// Two of the three services run beforehand. The installer stops them, so the two found running
// afterwards were started by the updater, and OrvikSystem must stay stopped because it did not run
// before.
TEST_F(UpdaterTest, SuccessStartsTheServicesThatRan) {
  start("OrvikRenderer");
  start("OrvikServer");
  write_file(data_ + "/updating.json", "{\"suite\":\"0.4.13\",\"by\":\"renderer\",\"when\":\"x\"}");
  UpdaterOptions o = place(installer("new", "ok"));
  EXPECT_EQ(updater_run(env_, o), 0);
  UpdateEvent r = result();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.rolled_back);
  EXPECT_EQ(r.suite, "0.4.13");
  EXPECT_EQ(r.message, "updated");
  EXPECT_TRUE(running("OrvikRenderer"));
  EXPECT_TRUE(running("OrvikServer"));
  EXPECT_FALSE(running("OrvikSystem"));
  EXPECT_FALSE(exists(o.installer));
  EXPECT_FALSE(exists(data_ + "/updating.json"));
  EXPECT_EQ(read_file(data_ + "/args-new"),
            "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /LOG=" + data_ + "/Updates/install.log\n");
  EXPECT_EQ(read_file(data_ + "/pwd-new"), data_ + "/Updates\n");  // the installer works in the updates folder
  // The renderer has to be started with "noboot". The start() helper passes no arguments, so this
  // entry comes from updater_start_service.
  auto journal = mgr_->journal("OrvikRenderer");
  EXPECT_NE(std::find(journal.begin(), journal.end(), "start noboot"), journal.end());
  auto server_journal = mgr_->journal("OrvikServer");
  EXPECT_NE(std::find(server_journal.begin(), server_journal.end(), "start"), server_journal.end());
  // No blanks, no final newline.
  const std::string text = read_file(data_ + "/Updates/update-result.json");
  // rfind with position 0 can only match at the beginning, so this compares everything up to the
  // time stamp, which differs on each run.
  EXPECT_EQ(text.rfind("{\"ok\":true,\"rolled_back\":false,\"suite\":\"0.4.13\",\"message\":\"updated\",\"when\":\"", 0),
            0u)
      << text;
  EXPECT_EQ(text.back(), '}');
}

// Without the prev_ options no rollback is tried. The installer stops the services before it
// fails, so the updater has to start them itself or the machine would be left without them.
TEST_F(UpdaterTest, FailureWithoutRollbackStartsTheServicesAgain) {
  start("OrvikRenderer");
  start("OrvikSystem");
  UpdaterOptions o = place(installer("new", "fail"));
  EXPECT_EQ(updater_run(env_, o), 1);
  UpdateEvent r = result();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "installer failed (exit code 3); the services were started again");
  EXPECT_TRUE(running("OrvikRenderer"));
  EXPECT_TRUE(running("OrvikSystem"));
}

TEST_F(UpdaterTest, RollbackAfterAFailure) {
  start("OrvikRenderer");
  UpdaterOptions o = place(installer("new", "fail"));
  with_rollback(o, installer("previous", "ok"));
  // A restored previous version still counts as a failed update: the exit code is 1 and ok is
  // false, and only rolled_back tells the difference.
  EXPECT_EQ(updater_run(env_, o), 1);
  UpdateEvent r = result();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.rolled_back);
  EXPECT_EQ(r.message, "installer failed (exit code 3); previous version 0.4.12 restored");
  EXPECT_TRUE(exists(data_ + "/args-previous"));
  EXPECT_FALSE(exists(data_ + "/Updates/setup-previous.exe"));
  EXPECT_TRUE(running("OrvikRenderer"));
}

TEST_F(UpdaterTest, RollbackThatCannotBeHad) {
  UpdaterOptions o = place(installer("new", "fail"));
  with_rollback(o, installer("previous", "fail"));
  // Well formed, but not the hash of the offered file: the rollback is tried, and it ends at the
  // check of the download.
  o.prev_sha256 = std::string(64, 'e');
  EXPECT_EQ(updater_run(env_, o), 1);
  EXPECT_EQ(result().message,
            "installer failed (exit code 3); rollback download failed: download SHA-256 does not match the manifest");

  // Now the download is good, but the previous installer fails as well. The message holds both
  // failures, first that of the update, then that of the rollback.
  o = place(installer("new", "fail"));
  with_rollback(o, installer("previous", "fail"));
  EXPECT_EQ(updater_run(env_, o), 1);
  EXPECT_EQ(result().message, "installer failed (exit code 3); rollback failed: installer failed (exit code 3)");
  EXPECT_FALSE(result().rolled_back);

  // A previous hash of 63 digits: no rollback is tried.
  o = place(installer("new", "fail"));
  with_rollback(o, installer("previous", "ok"));
  o.prev_sha256.pop_back();
  ::unlink((data_ + "/args-previous").c_str());
  EXPECT_EQ(updater_run(env_, o), 1);
  // No service ran before this update, and the message says nothing about starting services again.
  EXPECT_EQ(result().message, "installer failed (exit code 3)");
  // The run before left this file, which is why it is removed ahead of this run; only then does
  // its absence show that the previous installer was not started.
  EXPECT_FALSE(exists(data_ + "/args-previous"));
}

// The installer that did not finish in time is ended with what it started,
// so the services it stopped are started again.
TEST_F(UpdaterTest, TimedOutInstallerIsEndedBeforeTheResult) {
  start("OrvikRenderer");
  start("OrvikServer");
  env_.installer_limit_ms = 4000;  // time enough to stop the services and say its ids
  UpdaterOptions o = place(installer("new", "hang"));
  EXPECT_EQ(updater_run(env_, o), 1);
  EXPECT_EQ(result().message, "installer did not finish in time; the services were started again");
  int pid = 0, helper = 0;
  // The script wrote "$$ $!": its own id, then that of its helper.
  std::istringstream(read_file(data_ + "/hung.pid")) >> pid >> helper;
  // Without these checks a missing or empty file would leave 0, and ended(0) is true because /proc
  // has no process 0.
  ASSERT_GT(pid, 0);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(ended(pid)) << "the installer still runs";
  EXPECT_TRUE(ended(helper)) << "what the installer started still runs";
  EXPECT_FALSE(platform::named_mutex_held(kUpdaterMutex));
  EXPECT_TRUE(running("OrvikRenderer"));
  EXPECT_TRUE(running("OrvikServer"));
  EXPECT_FALSE(exists(o.installer));
}

// The installer succeeds but the renderer no longer starts, which makes the whole update a
// failure. The server must be started all the same: one service that fails may not hold back the
// others. The message names the renderer twice, for the start after the update and for the later
// attempt to start again what ran before.
TEST_F(UpdaterTest, ServiceThatDoesNotComeBack) {
  start("OrvikRenderer");
  start("OrvikServer");
  UpdaterOptions o = place(installer("new", "break"));
  EXPECT_EQ(updater_run(env_, o), 1);
  UpdateEvent r = result();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "OrvikRenderer did not start after the update; could not start again: OrvikRenderer");
  EXPECT_TRUE(running("OrvikServer"));
}

TEST_F(UpdaterTest, InstallerCheckAndMutex) {
  UpdaterOptions o = place(installer("new", "ok"));
  // The same hash in capitals. updater_run compares it as text with lower case digits, so the
  // check fails, the installer is removed and nothing is run.
  std::string upper = o.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  o.sha256 = upper;
  EXPECT_EQ(updater_run(env_, o), 1);
  EXPECT_EQ(result().message, "installer check failed");
  EXPECT_FALSE(exists(o.installer));
  EXPECT_FALSE(exists(data_ + "/args-new"));

  // A link in the installer's place is not followed.
  UpdaterOptions real = place(installer("new", "ok"));
  // The link leads to a file with the right size and hash, so only the link itself can make the
  // check fail.
  const std::string elsewhere = data_ + "/elsewhere.exe";
  ASSERT_EQ(::rename(real.installer.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), real.installer.c_str()), 0);
  EXPECT_EQ(updater_run(env_, real), 1);
  EXPECT_EQ(result().message, "installer check failed");
  EXPECT_FALSE(exists(data_ + "/args-new"));

  // The test holds the updater's mutex as another running update would.
  platform::NamedMutex held;
  ASSERT_TRUE(held.open(kUpdaterMutex));
  ASSERT_TRUE(held.try_lock());
  ::unlink((data_ + "/Updates/update-result.json").c_str());
  // Exit code 3 without a result: the file was removed above, and the refused run must not write
  // one, since it would pass for the outcome of the update that holds the mutex.
  EXPECT_EQ(updater_run(env_, place(installer("new", "ok"))), 3);
  EXPECT_FALSE(result().present);
  held.unlock();
}

// An installer ended by a signal, its own crash or the kill of the guard that
// leads its group, leaves nothing of what it started running.
TEST_F(UpdaterTest, InstallerEndedByASignalTakesWhatItStarted) {
  // An end by signal is reported as 128 plus the signal number: 139 for SIGSEGV (11) and 137 for
  // SIGKILL (9). In the second case $PPID is the guard, and the "sleep 30" keeps the installer
  // alive after the guard is gone, so it has to be ended along with its helper.
  struct Case {
    const char* how;
    const char* line;
    unsigned code;
  } cases[] = {
      {"crash", "kill -SEGV $$", 128 + SIGSEGV},
      {"guard killed", "kill -KILL $PPID; sleep 30", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    // This installer leaves the services alone, so the renderer may still run from the case
    // before.
    if (!running("OrvikRenderer")) start("OrvikRenderer");
    const std::string pid_file = data_ + "/helper.pid";
    ::unlink(pid_file.c_str());
    UpdaterOptions o = place("#!/bin/sh\nsleep 60 &\necho $! > '" + pid_file + "'\n" + c.line + "\n");
    EXPECT_EQ(updater_run(env_, o), 1) << c.how;
    EXPECT_EQ(result().message,
              "installer failed (exit code " + std::to_string(c.code) + "); the services were started again")
        << c.how;
    const int helper = std::atoi(read_file(pid_file).c_str());
    ASSERT_GT(helper, 0) << c.how;
    EXPECT_TRUE(ended(helper)) << c.how << ": what the installer started runs on";
    EXPECT_TRUE(running("OrvikRenderer")) << c.how;
  }
}

// The bytes checked are the bytes that run: a rewrite of the same file after
// the check does not reach the installer that runs.
TEST_F(UpdaterTest, InstallerRewrittenInPlaceAfterTheCheckDoesNotRun) {
  start("OrvikRenderer");
  UpdaterOptions o = place(installer("new", "ok"));
  struct stat before {};
  ASSERT_EQ(::stat(o.installer.c_str(), &before), 0);
  int calls = 0;
  // Runs between the check and the start, the one moment when a changed file would already have
  // passed the check.
  env_.installer_checked = [&](const std::string& path) {
    ++calls;
    EXPECT_EQ(path, o.installer);
    write_file(path, "#!/bin/sh\ntouch '" + data_ + "/rewritten-ran'\nexit 0\n");
    struct stat after {};
    EXPECT_EQ(::stat(path.c_str(), &after), 0);
    // The same inode shows that the file was overwritten and not replaced. Even a descriptor
    // opened before the check would now read the new bytes; only a copy made earlier still has the
    // old ones.
    EXPECT_EQ(after.st_ino, before.st_ino);
  };
  EXPECT_EQ(updater_run(env_, o), 0);
  // Without this the test would also pass if the hook were never called and nothing had been
  // rewritten.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result().message, "updated");
  EXPECT_TRUE(exists(data_ + "/args-new"));
  EXPECT_FALSE(exists(data_ + "/rewritten-ran"));
  EXPECT_TRUE(running("OrvikRenderer"));
}

// orvikupdate killed outright while its installer runs: the installer and what
// it started end with it, and the record of the running update names the
// services to start again.
TEST_F(UpdaterTest, KilledUpdaterTakesItsInstallerWithIt) {
  start("OrvikRenderer");
  const std::string record = data_ + "/updating.json";
  // The record as it stands before the updater begins; the updater has to add to it, not replace
  // it.
  write_file(record, "{\"suite\":\"0.4.13\",\"by\":\"renderer\",\"when\":\"2026-12-01 10:00 UTC\"}");
  const UpdaterOptions o = place(installer("new", "hang"));
  ::setenv("ORVIK_SERVICE_MANAGER", "simulated", 1);
  // A process of its own, because it is to be killed with no chance to clean up. It takes the data
  // folder and the kind of service manager from the environment it inherits.
  platform::ChildProcess updater;
  ASSERT_TRUE(platform::process_spawn({std::string(ORVIK_BINARY_DIR) + "/bin/orvikupdate", "--installer", o.installer,
                                       "--sha256", o.sha256, "--size", std::to_string(o.size), "--suite", o.suite},
                                      {}, &updater, nullptr));
  const std::string pids = data_ + "/hung.pid";
  // The updater waits 5 s before it notes the services.
  for (int i = 0; i < 6000 && !exists(pids); ++i) platform::sleep_ms(10);
  ::unsetenv("ORVIK_SERVICE_MANAGER");
  // The loop above waits up to 60 s (6000 times 10 ms). The file appears only once the services
  // are stopped, so the updater is then in the middle of the installation.
  ASSERT_TRUE(exists(pids));
  int pid = 0, helper = 0;
  std::istringstream(read_file(pids)) >> pid >> helper;
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(platform::process_kill(updater));
  ASSERT_TRUE(platform::process_wait(&updater, 10000, nullptr));
  EXPECT_TRUE(ended(pid)) << "the installer runs on alone";
  EXPECT_TRUE(ended(helper)) << "what the installer started runs on alone";
  EXPECT_FALSE(platform::named_mutex_held(kUpdaterMutex));
  // The killed updater could not write a result, so the record below is what remains to tell which
  // services to start again.
  EXPECT_FALSE(exists(data_ + "/Updates/update-result.json"));
  // The earlier fields stay as they were, and "services" is added at the end with the only service
  // that ran.
  EXPECT_EQ(read_file(record), "{\"suite\":\"0.4.13\",\"by\":\"renderer\",\"when\":\"2026-12-01 10:00 UTC\","
                               "\"services\":[\"OrvikRenderer\"]}");
}

// No arguments, a name without its value, and "--usbdriver" followed by something else all end
// with 2. The last one shows that driver mode needs "--usbdriver" alone; with a value it is read
// as an ordinary pair, and then the installer is missing.
TEST_F(UpdaterTest, ProgramRefusesArguments) {
  const std::string bin = std::string(ORVIK_BINARY_DIR) + "/bin/orvikupdate";
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " >/dev/null 2>&1").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " --installer /x --size >/dev/null 2>&1").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " --usbdriver x >/dev/null 2>&1").c_str())), 2);
}

class UsbDriverTest : public UpdaterTest {
 protected:
  void SetUp() override {
    // The base comes first: it empties and creates the data folder and starts the site whose
    // address goes into the ini file.
    UpdaterTest::SetUp();
    ::mkdir((data_ + "/Orvik System").c_str(), 0755);
    // Driver mode takes the site, the public key and the CA file from here, so a separately
    // started orvikupdate gets them as well.
    write_file(data_ + "/Orvik System/OrvikSystem.ini", "[Updates]\nwebsiteUrl=" + site_->base() +
                                                            "\nupdatePublicKey=" + pki_->public_key_hex +
                                                            "\nwebCaFile=" + pki_->ca_pem + "\n");
    usb_.data_folder = data_;
    // A path already inside "run", so that usbdriver_mode does the update in this process and does
    // not copy and start itself first. The last test uses a path outside to see the copy.
    usb_.self_path = usbdriver_folder(usb_) + "/run/orvikupdate";
    usb_.installer_limit_ms = 10000;
  }
  // An empty version leaves out the whole driver section, which means that the driver is not
  // installed.
  void installed(const std::string& v) {
    write_file(data_ + "/installed.ini", v.empty() ? "[Installed]\nsuite=0.4.12\n"
                                                   : "[Installed]\nsuite=0.4.12\n[OrvikUSBDriver]\nDisplayVersion=" + v +
                                                         "\n");
  }
  void offer(const std::string& script, bool list_driver = true) {
    site_->set_file("driver.exe", script);
    // Size and hash match the script, so a test that wants a failed download changes the file on
    // the site afterwards.
    std::string doc = updates_test::manifest_json("0.4.13", site_->file_url("driver.exe"), sha256_hex(script),
                                                  script.size());
    // The text cut out is exactly 20 characters long, with its leading comma, so the JSON stays
    // valid. It is cut before the envelope is made, so that the envelope covers the shortened
    // text.
    if (!list_driver) doc.replace(doc.find(",\"usbdriver\":\"2.1.0\""), 20, "");
    site_->set_startup("{\"manifest_file\":" + json_write_string(pki_->envelope(doc)) + "}");
  }
  std::string run_mode(int* code) {
    testing::internal::CaptureStdout();
    *code = usbdriver_mode(usb_);
    return testing::internal::GetCapturedStdout();
  }
  UsbDriverEnv usb_;
};

// The steps build on each other: the offer stays on the site and the installed version stays in
// the ini file until a later step changes them.
TEST_F(UsbDriverTest, Outcomes) {
  const std::string upgrade = "#!/bin/sh\nprintf '[Installed]\\nsuite=0.4.12\\n[OrvikUSBDriver]\\nDisplayVersion=2.1.0\\n'"
                              " > '" + data_ + "/installed.ini'\nexit 0\n";
  // Ends with 0 but changes nothing. Success is judged by the version installed afterwards, not by
  // the exit code alone, so this must count as a failure.
  const std::string no_change = "#!/bin/sh\nexit 0\n";
  int code = -1;

  installed("");
  EXPECT_EQ(run_mode(&code), "Orvik USB Driver update: Orvik USB Driver is not installed\n");
  EXPECT_EQ(code, 0);

  installed("2.0.0");
  offer(upgrade, false);
  EXPECT_EQ(run_mode(&code), "Orvik USB Driver update: version 2.0.0 is up to date\n");
  EXPECT_EQ(code, 0);

  offer(no_change);
  EXPECT_EQ(run_mode(&code), "Orvik USB Driver update: installing version 2.1.0 (was 2.0.0)\n"
                             "Orvik USB Driver update: installer exit code 0, installed version 2.0.0\n");
  EXPECT_EQ(code, 1);

  offer(upgrade);
  EXPECT_EQ(run_mode(&code), "Orvik USB Driver update: installing version 2.1.0 (was 2.0.0)\n"
                             "Orvik USB Driver update: updated to 2.1.0\n");
  EXPECT_EQ(code, 0);
  const std::string folder = usbdriver_folder(usb_);
  const std::string text = read_file(folder + "/update-result.json");
  EXPECT_EQ(text.rfind("{\"ok\":true,\"from\":\"2.0.0\",\"to\":\"2.1.0\",\"message\":\"updated to 2.1.0\",\"when\":\"", 0),
            0u)
      << text;
  EXPECT_FALSE(exists(folder + "/OrvikUSBDriver-Setup.exe"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits. Both folders hold programs that are about to be run, so
  // only their owner may enter them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The suite's own result is not touched.
  EXPECT_FALSE(exists(data_ + "/Updates/update-result.json"));

  // The step before left 2.1.0 installed, so the old version is put back to make the offer an
  // update again.
  installed("2.0.0");
  site_->fail_next({500});
  EXPECT_EQ(run_mode(&code),
            "Orvik USB Driver update: version 2.0.0, could not check for updates: Orvik Audio website: not now (HTTP "
            "500)\n");
  // A check that could not be made is no failed update, so the exit code is 0.
  EXPECT_EQ(code, 0);

  // 7 bytes, while the manifest still gives the size of the script, so the download is refused by
  // its size.
  site_->set_file("driver.exe", "changed");
  EXPECT_EQ(run_mode(&code), "Orvik USB Driver update: download of version 2.1.0 failed: download size does not match "
                             "the manifest\n");
  EXPECT_EQ(code, 1);
  EXPECT_NE(read_file(folder + "/update-result.json").find("\"message\":\"download failed: download size does not match"),
            std::string::npos);

  // Driver mode uses the same mutex as a suite update, so the two cannot run together. Here the
  // exit code is 1, where updater_run gives 3.
  platform::NamedMutex held;
  ASSERT_TRUE(held.open(kUpdaterMutex));
  ASSERT_TRUE(held.try_lock());
  EXPECT_EQ(run_mode(&code), "Orvik USB Driver update: another update is running\n");
  EXPECT_EQ(code, 1);
}

// The driver installer, too, must run from the bytes that were checked. The rewritten script would
// leave "rewritten-ran" and no new version, so both the output and the missing file show which one
// ran.
TEST_F(UsbDriverTest, DriverInstallerRewrittenInPlaceAfterTheCheckDoesNotRun) {
  installed("2.0.0");
  offer("#!/bin/sh\npwd > '" + data_ + "/driver-pwd'\nprintf '[Installed]\\nsuite=0.4.12\\n[OrvikUSBDriver]\\n"
        "DisplayVersion=2.1.0\\n' > '" + data_ + "/installed.ini'\nexit 0\n");
  usb_.installer_checked = [&](const std::string& path) {
    write_file(path, "#!/bin/sh\ntouch '" + data_ + "/rewritten-ran'\nexit 0\n");
  };
  int code = -1;
  EXPECT_EQ(run_mode(&code), "Orvik USB Driver update: installing version 2.1.0 (was 2.0.0)\n"
                             "Orvik USB Driver update: updated to 2.1.0\n");
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(exists(data_ + "/rewritten-ran"));
  // The driver installer works in the driver updates folder.
  EXPECT_EQ(read_file(data_ + "/driver-pwd"), usbdriver_folder(usb_) + "\n");
}

// Started as users start it, the program reports every step of its copy in
// "run" on its own standard output.
TEST_F(UsbDriverTest, ProgramReportsEveryStep) {
  const std::string bin = std::string(ORVIK_BINARY_DIR) + "/bin/orvikupdate";
  const std::string folder = usbdriver_folder(usb_);
  // The driver installer also says where its starter (the copy) works.
  const std::string upgrade = "#!/bin/sh\nreadlink /proc/$PPID/cwd > '" + data_ + "/copy-cwd'\n"
                              "printf '[Installed]\\nsuite=0.4.12\\n[OrvikUSBDriver]\\nDisplayVersion=2.1.0\\n'"
                              " > '" + data_ + "/installed.ini'\nexit 0\n";
  struct Case {
    std::string version;  // installed before
    bool list_driver;
    std::string output;
    int code;
  } cases[] = {
      {"", true, "Orvik USB Driver update: Orvik USB Driver is not installed\n", 0},
      {"2.0.0", false, "Orvik USB Driver update: version 2.0.0 is up to date\n", 0},
      {"2.0.0", true,
       "Orvik USB Driver update: installing version 2.1.0 (was 2.0.0)\nOrvik USB Driver update: updated to 2.1.0\n", 0},
  };
  for (const auto& c : cases) {
    installed(c.version);
    offer(upgrade, c.list_driver);
    // Standard error is joined in, so any stray message there would make the comparison fail as
    // well.
    FILE* p = ::popen((bin + " --usbdriver 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_EQ(out, c.output) << c.version;
    // -1 stands for an end by signal, which matches none of the expected codes.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.code) << c.version;
  }
  // Only the third case runs the driver installer, so the file is from there. The folder shows
  // that the process that started it was the copy in "run".
  EXPECT_EQ(read_file(data_ + "/copy-cwd"), folder + "/run\n");
}

// The program lies outside "run" here, so it is copied there and the copy does the work. With no
// driver installed the copy ends at once with 0, which leaves the copying itself as the thing
// tested.
TEST_F(UsbDriverTest, CopiesItselfIntoRunAndRunsTheCopy) {
  installed("");
  usb_.self_path = std::string(ORVIK_BINARY_DIR) + "/bin/orvikupdate";
  int code = -1;
  run_mode(&code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(usbdriver_folder(usb_) + "/run/orvikupdate"), read_file(usb_.self_path));
}

}  // namespace
}  // namespace updater
