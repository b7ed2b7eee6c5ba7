#include "kit/records/host_status_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "kit/records/contract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wayferry {
namespace {

constexpr double kNow = 800000000.25;

// A status that confirms "ready" for device D1 in session S1 at kNow.
HostStatusRecord confirming() {
  HostStatusRecord r;
  r.hostID = "H1";
  r.launchID = "L1";
  r.protocolVersion = 1;
  r.buildIdentity = "1.2 (7) unidentified";
  r.capturedAt = Date(kNow - 10);
  r.revision = 4;
  r.isRunning = true;
  r.tailscale = HostTailscaleState::available;
  r.deviceID = "D1";
  r.sessionID = "S1";
  r.readiness = "ready";
  r.verifiedAt = Date(kNow - 20);
  return r;
}

TEST(HostStatusRecord, IdentityAndTailscaleRawValues) {
  EXPECT_EQ(confirming().id(), "host|H1");
  EXPECT_EQ(HostStatusRecord::recordID("a|b"), "host|a|b");
  const std::vector<std::pair<HostTailscaleState, const char*>> states = {
      {HostTailscaleState::unknown, "unknown"},         {HostTailscaleState::available, "available"},
      {HostTailscaleState::unavailable, "unavailable"}, {HostTailscaleState::stopped, "stopped"},
      {HostTailscaleState::signedOut, "signedOut"},
  };
  for (const auto& [state, raw] : states) {
    EXPECT_EQ(state.rawValue(), raw);
    EXPECT_EQ(HostTailscaleState::fromRawValue(raw), state);
  }
  EXPECT_EQ(HostTailscaleState::fromRawValue("signedout"), std::nullopt);
}

TEST(HostStatusRecord, IsLiveInsideTheNinetySecondWindow) {
  struct Case {
    TimeInterval age;
    bool running;
    bool live;
  };
  const std::vector<Case> cases = {
      {0, true, true},   {89.9, true, true}, {90, true, false},  {-1, true, false},
      {10, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    HostStatusRecord r = confirming();
    r.isRunning = c.running;
    r.capturedAt = Date(kNow - c.age);
    EXPECT_EQ(r.isLive(Date(kNow)), c.live);
  }
}

TEST(HostStatusRecord, ConfirmsReadyOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* name;
    std::function<void(HostStatusRecord&)> change;
    std::optional<std::string> device = "D1";
    std::optional<std::string> session = "S1";
    bool confirms = false;
  };
  const std::vector<Case> cases = {
      {"baseline", [](auto&) {}, "D1", "S1", true},
      {"not running", [](auto& r) { r.isRunning = false; }},
      {"status 90 s old", [](auto& r) { r.capturedAt = Date(kNow - 90); r.verifiedAt = Date(kNow - 95); }},
      {"status from the future", [](auto& r) { r.capturedAt = Date(kNow + 1); }},
      {"protocol version 2", [](auto& r) { r.protocolVersion = 2; }},
      {"no device argument", [](auto&) {}, std::nullopt, "S1"},
      {"no session argument", [](auto&) {}, "D1", std::nullopt},
      {"empty session on both sides", [](auto& r) { r.sessionID = ""; }, "D1", ""},
      {"other device", [](auto&) {}, "D2", "S1"},
      {"record without device", [](auto& r) { r.deviceID = std::nullopt; }},
      {"other session", [](auto&) {}, "D1", "S2"},
      {"record without session", [](auto& r) { r.sessionID = std::nullopt; }},
      {"device id differs in case", [](auto&) {}, "d1", "S1"},
      {"never verified", [](auto& r) { r.verifiedAt = std::nullopt; }},
      {"verified after the status", [](auto& r) { r.verifiedAt = Date(kNow - 5); }},
      {"verified at the status time", [](auto& r) { r.verifiedAt = r.capturedAt; }, "D1", "S1", true},
      {"no readiness", [](auto& r) { r.readiness = std::nullopt; }},
      {"readiness in other case", [](auto& r) { r.readiness = "Ready"; }},
      {"other headline", [](auto& r) { r.readiness = "unconfirmed"; }},
      {"ready with tailscale stopped", [](auto& r) { r.tailscale = HostTailscaleState::stopped; }},
      {"directly available with tailscale stopped",
       [](auto& r) { r.tailscale = HostTailscaleState::stopped; r.readiness = "directlyAvailable"; }, "D1", "S1",
       true},
      {"verification 59 s old", [](auto& r) { r.capturedAt = Date(kNow - 50); r.verifiedAt = Date(kNow - 59); },
       "D1", "S1", true},
      {"verification 60 s old", [](auto& r) { r.capturedAt = Date(kNow - 50); r.verifiedAt = Date(kNow - 60); }},
      {"directly available, verification 60 s old",
       [](auto& r) {
         r.readiness = "directlyAvailable";
         r.capturedAt = Date(kNow - 50);
         r.verifiedAt = Date(kNow - 60);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostStatusRecord r = confirming();
    c.change(r);
    EXPECT_EQ(r.confirmsReady(c.device, c.session, Date(kNow)), c.confirms);
  }
}

TEST(HostStatusRecord, NewerRuleAndEquality) {
  HostStatusRecord first = confirming();
  HostStatusRecord second = confirming();
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::hash<HostStatusRecord>{}(first), std::hash<HostStatusRecord>{}(second));
  second.readiness = std::nullopt;
  EXPECT_NE(first, second);
  EXPECT_EQ(&HostStatusRecord::newer(first, second), &first);
  EXPECT_EQ(&HostStatusRecord::newer(second, first), &second);
  second.revision = 5;
  EXPECT_EQ(&HostStatusRecord::newer(first, second), &second);
  first.capturedAt = first.capturedAt + 1;
  EXPECT_EQ(&HostStatusRecord::newer(first, second), &first);
  EXPECT_EQ(&HostStatusRecord::newer(second, first), &first);
}

TEST(HostStatusRecordJSON, RoundTripWithAndWithoutOptionals) {
  const HostStatusRecord full = confirming();
  const std::string text = full.jsonText();
  EXPECT_EQ(text, parseJSON(text).dump());  // compact: no whitespace between tokens
  EXPECT_EQ(HostStatusRecord::fromJSONText(text), full);
  const Json json = parseJSON(text);
  EXPECT_EQ(json.at("capturedAt"), kNow - 10);
  EXPECT_EQ(json.at("tailscale"), "available");
  EXPECT_TRUE(json.at("protocolVersion").is_number_integer());
  EXPECT_TRUE(json.at("isRunning").is_boolean());

  HostStatusRecord bare = full;
  bare.deviceID = bare.sessionID = bare.readiness = std::nullopt;
  bare.verifiedAt = std::nullopt;
  std::vector<std::string> keys;
  const Json bareJSON = bare.toJSON();
  for (const auto& [key, value] : bareJSON.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"buildIdentity", "capturedAt", "hostID", "isRunning", "launchID",
                                            "protocolVersion", "revision", "tailscale"}));
  EXPECT_EQ(HostStatusRecord::fromJSONText(bare.jsonText()), bare);
}

TEST(HostStatusRecordJSON, ReaderIsLenientWhereAllowedAndStrictElsewhere) {
  const std::string base =
      R"("hostID":"H","launchID":"L","protocolVersion":1,"buildIdentity":"b","capturedAt":12.5,"revision":0,)"
      R"("isRunning":true)";
  const HostStatusRecord odd =
      HostStatusRecord::fromJSONText("{" + base + R"(,"tailscale":"exploded","deviceID":null,"extra":[1]})");
  EXPECT_EQ(odd.tailscale, HostTailscaleState::unknown);
  EXPECT_EQ(odd.deviceID, std::nullopt);
  EXPECT_EQ(odd.capturedAt, Date(12.5));

  for (const std::string& bad : {
           "{" + base + "}",                                        // no tailscale
           "{" + base + R"(,"tailscale":3})",                        // tailscale not a string
           "{" + base + R"(,"tailscale":null})",                     // tailscale null
           "{" + base + R"(,"tailscale":"available","verifiedAt":"x"})",
           "{" + base + R"(,"tailscale":"available","readiness":1})",
           std::string(R"({"launchID":"L","protocolVersion":1,"buildIdentity":"b","capturedAt":1,"revision":0,)"
                       R"("isRunning":true,"tailscale":"available"})"),  // no hostID
           std::string(R"({"hostID":"H","launchID":"L","protocolVersion":1.5,"buildIdentity":"b","capturedAt":1,)"
                       R"("revision":0,"isRunning":true,"tailscale":"available"})"),
           std::string(R"({"hostID":"H","launchID":"L","protocolVersion":1,"buildIdentity":"b","capturedAt":1,)"
                       R"("revision":0,"isRunning":"yes","tailscale":"available"})"),
           std::string(R"({"hostID":"H","launchID":"L","protocolVersion":1,"buildIdentity":"b","capturedAt":1e999,)"
                       R"("revision":0,"isRunning":true,"tailscale":"available"})"),
           std::string("[]"),
           std::string("not json"),
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(HostStatusRecord::fromJSONText(bad), DecodingError);
  }

  // Dates that are not finite numbers are refused by the reader and cannot be written.
  const Json good = confirming().toJSON();
  for (const char* key : {"capturedAt", "verifiedAt"}) {
    for (double value : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
      Json json = good;
      json[key] = value;
      EXPECT_THROW(HostStatusRecord::fromJSON(json), DecodingError) << key;
    }
  }
  HostStatusRecord infinite = confirming();
  infinite.verifiedAt = Date(std::numeric_limits<double>::infinity());
  EXPECT_THROW(infinite.jsonText(), EncodingError);

  // A text that is not UTF-8 is refused rather than saved changed.
  HostStatusRecord undecodable = confirming();
  undecodable.sessionID = "S\xFF";
  EXPECT_THROW(undecodable.jsonText(), EncodingError);
}

TEST(HostStatusRecordJSON, DeeplyNestedUnknownKeyIsRefusedNotFollowed) {
  const std::string base =
      R"("hostID":"H","launchID":"L","protocolVersion":1,"buildIdentity":"b","capturedAt":12.5,"revision":0,)"
      R"("isRunning":true,"tailscale":"available")";
  EXPECT_EQ(HostStatusRecord::fromJSONText("{" + base + R"(,"extra":[[[{"x":[1]}]]]})").hostID, "H");
  const std::string deep = R"("extra":)" + std::string(20000, '[') + std::string(20000, ']');
  EXPECT_THROW(HostStatusRecord::fromJSONText("{" + deep + "," + base + "}"), DecodingError);
}

class BuildIdentityTest : public ::testing::Test {
protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("wayferry-build-identity-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                  "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path write(const std::string& name, const std::string& contents) {
    const auto path = directory_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::filesystem::path directory_;
};

TEST_F(BuildIdentityTest, HashesTheExecutableOrSaysUnidentified) {
  const auto abc = write("abc", "abc");
  const auto empty = write("empty", "");
  struct Case {
    const char* name;
    BundleInfo bundle;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"readable executable", {"1.2", "7", abc},
       "1.2 (7) sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty executable", {"1.2", "7", empty},
       "1.2 (7) sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"no versions", {std::nullopt, std::nullopt, abc},
       "unknown (unknown) sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"no executable named", {std::nullopt, "7", std::nullopt}, "unknown (7) unidentified"},
      {"missing executable", {"1.2", std::nullopt, directory_ / "missing"}, "1.2 (unknown) unidentified"},
      {"directory as executable", {"1.2", "7", directory_}, "1.2 (7) unidentified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WayferryContract::buildIdentity(c.bundle), c.expected);
  }
}

// A FIFO where the executable should be: opening it for reading would wait for a writer forever.
TEST_F(BuildIdentityTest, FifoIsUnidentifiedWithoutBlocking) {
  const auto fifo = directory_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto identity = std::async(std::launch::async, [fifo] {
    return WayferryContract::buildIdentity({"1.2", "7", fifo});
  });
  if (identity.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the build identity waits on a FIFO";
    // Release the waiting reader: a writer that opens and closes gives it an end of file.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(identity.get(), "1.2 (7) unidentified");
}

TEST_F(BuildIdentityTest, RunningProgramIsIdentifiedByItsOwnExecutable) {
  const BundleInfo bundle = BundleInfo::main();
  const std::string identity = WayferryContract::buildIdentity(bundle);
  EXPECT_TRUE(std::regex_match(identity, std::regex(R"(\S+ \(\S+\) sha256:[0-9a-f]{64})"))) << identity;
  EXPECT_EQ(bundle.shortVersion, WAYFERRY_TEST_PROJECT_VERSION);
  BundleInfo copy = bundle;
  copy.executablePath = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(WayferryContract::buildIdentity(copy), identity);
  // A different file gives a different identity.
  copy.executablePath = write("other", "other");
  EXPECT_NE(WayferryContract::buildIdentity(copy), identity);
}

TEST(WayferryContract, ConstantsComeFromTheBuild) {
  EXPECT_EQ(WayferryContract::protocolVersion, 1);
  EXPECT_EQ(WayferryContract::downloadPageURL(), WAYFERRY_TEST_DOWNLOAD_PAGE_URL);
  EXPECT_EQ(&WayferryContract::downloadPageURL(), &WayferryContract::downloadPageURL());
}

}  // namespace
}  // namespace wayferry
