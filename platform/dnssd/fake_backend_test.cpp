#include "platform/dnssd/fake_backend.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace wayferry::dnssd {
namespace {

struct FakeBackendTest : ::testing::Test {
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  FakeBackend backend;
  std::vector<ErrorCode> serviceReplies;
  std::vector<ErrorCode> recordReplies;

  void drain() {
    io.restart();
    io.poll();
  }

  ReferenceResult registerOne(std::string name = "Inst") {
    return backend.registerService(flags::noAutoRename, interfaceIndexAny, std::move(name), "_t._tcp", "local.",
                                   "Host.local.", 4242, {1, 'a'},
                                   [this](const RegisterReply& r) { serviceReplies.push_back(r.error); });
  }
};

TEST_F(FakeBackendTest, RecordsArgumentsAndHoldsRepliesUntilBound) {
  backend.autoReplyServices(error::noError);
  auto service = registerOne();
  ASSERT_EQ(service.error, error::noError);
  ASSERT_TRUE(service.reference);
  drain();
  EXPECT_TRUE(serviceReplies.empty()) << "a reply ran before the reference was bound";

  ASSERT_EQ(service.reference->setDispatchQueue(strand), error::noError);
  backend.replyToService(0, error::nameConflict);
  drain();
  EXPECT_EQ(serviceReplies, (std::vector<ErrorCode>{error::noError, error::nameConflict}));

  const auto calls = backend.services();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, flags::noAutoRename);
  EXPECT_EQ(calls[0].name, "Inst");
  EXPECT_EQ(calls[0].host, "Host.local.");
  EXPECT_EQ(calls[0].port, 4242);
  EXPECT_EQ(calls[0].txt, (std::vector<std::uint8_t>{1, 'a'}));
  EXPECT_TRUE(calls[0].bound);
}

TEST_F(FakeBackendTest, NothingRunsAfterRelease) {
  auto connection = backend.createConnection();
  ASSERT_TRUE(connection.reference);
  ASSERT_EQ(connection.reference->setDispatchQueue(strand), error::noError);
  ASSERT_EQ(backend.registerRecord(*connection.reference, flags::unique, 0, "Host.local.", recordTypeA, recordClassIN,
                                   {198, 18, 0, 1}, 240, [this](Flags, ErrorCode e) { recordReplies.push_back(e); }),
            error::noError);
  // A reply already posted, then the release: the reply must not run.
  backend.replyToRecord(0, error::noError);
  connection.reference.reset();
  backend.replyToRecord(0, error::noError);
  drain();
  EXPECT_TRUE(recordReplies.empty());
  EXPECT_EQ(backend.repliesRefused(), 1u);
  EXPECT_EQ(backend.liveReferences(), 0u);
  EXPECT_TRUE(backend.connections()[0].released);
}

TEST_F(FakeBackendTest, ScriptedResultsAreReturnedInOrder) {
  backend.scriptRegisterService({error::badParam});
  backend.scriptRegisterService({error::noError, true});
  EXPECT_EQ(registerOne().error, error::badParam);
  auto noReference = registerOne();
  EXPECT_EQ(noReference.error, error::noError);
  EXPECT_FALSE(noReference.reference);
  auto normal = registerOne();
  ASSERT_TRUE(normal.reference);
  backend.scriptSetDispatchQueue(error::unknown);
  EXPECT_EQ(normal.reference->setDispatchQueue(strand), error::unknown);
  EXPECT_EQ(normal.reference->setDispatchQueue(strand), error::noError);
  EXPECT_EQ(backend.services().size(), 1u);
}

TEST_F(FakeBackendTest, BrowserReportsInOrderOnceBoundAndNothingAfterRelease) {
  std::vector<BrowseReply> replies;
  auto browser = backend.browse("_t._tcp", "", [&](const BrowseReply& r) { replies.push_back(r); });
  ASSERT_TRUE(browser.reference);
  backend.browserState(0, BrowserState::waiting, error::policyDenied);
  BrowseResult result{"Inst", "_t._tcp.local.", "local.", std::vector<std::string>{"a=1"}, {"loopback"}};
  backend.browserResults(0, {result});
  drain();
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(browser.reference->setDispatchQueue(strand), error::noError);
  drain();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].kind, BrowseReply::Kind::state);
  EXPECT_EQ(replies[0].state, BrowserState::waiting);
  EXPECT_EQ(replies[0].error, error::policyDenied);
  EXPECT_EQ(replies[1].kind, BrowseReply::Kind::results);
  EXPECT_EQ(replies[1].results, std::vector<BrowseResult>{result});
  EXPECT_EQ(backend.browses()[0].type, "_t._tcp");
  EXPECT_TRUE(backend.browses()[0].bound);

  backend.browserState(0, BrowserState::ready);
  browser.reference.reset();
  backend.browserResults(0, {});
  drain();
  EXPECT_EQ(replies.size(), 2u);
  EXPECT_EQ(backend.repliesRefused(), 1u);
  EXPECT_EQ(backend.liveReferences(), 0u);
}

TEST_F(FakeBackendTest, ResolveRecordsItsQueryAndRepliesAsScripted) {
  backend.scriptResolve({error::serviceNotRunning});
  EXPECT_EQ(backend.resolve(0, "A", "_t._tcp", "local.", [](const ResolveReply&) {}).error,
            error::serviceNotRunning);
  std::vector<ResolveReply> replies;
  auto resolve = backend.resolve(3, "Inst", "_t._tcp", "local.", [&](const ResolveReply& r) { replies.push_back(r); });
  ASSERT_TRUE(resolve.reference);
  ASSERT_EQ(resolve.reference->setDispatchQueue(strand), error::noError);
  backend.replyToResolve(0, ResolveReply{error::noError, "Host.local.", 62078});
  drain();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].hostTarget, "Host.local.");
  EXPECT_EQ(replies[0].port, 62078);
  const auto calls = backend.resolves();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].interfaceIndex, 3u);
  EXPECT_EQ(calls[0].name, "Inst");
  EXPECT_EQ(backend.calls(), (std::vector<FakeBackend::Call>{FakeBackend::Call::resolve, FakeBackend::Call::resolve,
                                                              FakeBackend::Call::setDispatchQueue}));
}

}  // namespace
}  // namespace wayferry::dnssd
