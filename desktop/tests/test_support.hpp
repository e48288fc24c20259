/*
 * Gives host tests a real command router to call by name with JSON text, without a window. A call
 * passes through start(), which turns the reply callback into a future, then call(), which waits
 * on it, and ok() or err(), which check the outcome and unwrap the value. Tests that need the
 * store call init_store() first; the fixture's constructor creates only the data directory.
 */
#pragma once

// A router wired to temporary per-user directories, and calls that wait for
// their reply.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "vqr/desktop/router.hpp"
#include "vqr/desktop/sync_state.hpp"
#include "vqr/desktop/task_pool.hpp"
#include "vqr/test/files.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::desktop::testing {

using ipc::Reply;
using ipc::ReplyHandle;
using vqr::test::read_bytes;
using vqr::test::TempDir;
using vqr::test::write_bytes;

class FakeApp final : public AppContext {
 public:
  FakeApp(std::filesystem::path data, std::filesystem::path logs)
      : data_(std::move(data)), logs_(std::move(logs)) {}
  std::filesystem::path data_dir() const override { return data_; }
  std::filesystem::path log_dir() const override { return logs_; }

 private:
  std::filesystem::path data_, logs_;
};

// Owns a router over a fresh SyncState whose data directory exists.
class HostFixture : public ::testing::Test {
 protected:
  HostFixture()
      : app_(std::make_shared<FakeApp>(dir_.path() / "data", dir_.path() / "logs")),
        state_(std::make_shared<SyncState>()),
        pool_(std::make_shared<TaskPool>(4)),
        router_(state_, app_, pool_) {
    std::filesystem::create_directories(app_->data_dir());
  }

  std::future<Reply> start(std::string_view name, const std::string& args) {
    // The reply callback shares ownership of the promise, which must outlive this function because
    // the reply may come after start() has returned.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    ReplyHandle handle([promise](Reply reply) { promise->set_value(std::move(reply)); });
    if (!router_.route(name, args, handle)) {
      // A name the router does not take is rejected here, so the future still gets a value and the
      // caller sees an ordinary failed reply.
      handle.reject("Command " + std::string(name) + " not found");
    }
    return future;
  }

  // Calls and waits for the reply.
  Reply call(std::string_view name, const std::string& args = "{}") {
    auto future = start(name, args);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  nlohmann::json ok(std::string_view name, const std::string& args = "{}") {
    Reply reply = call(name, args);
    EXPECT_TRUE(reply.ok) << name << " " << args << " -> " << reply.value.dump();
    // The value is returned even when the expectation failed, so the test carries on with whatever
    // the error reply held.
    return reply.value;
  }

  std::string err(std::string_view name, const std::string& args = "{}") {
    Reply reply = call(name, args);
    EXPECT_FALSE(reply.ok) << name << " " << args << " -> " << reply.value.dump();
    // An error that is not a string is returned as its JSON text, so callers can always search the
    // result.
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
  }

  // The one outbox path the host accepts, or another file of its data folder.
  std::filesystem::path db_path(const std::string& name = "vqr_outbox.sqlite3") const {
    return app_->data_dir() / name;
  }

  void init_store() {
    // ASSERT_TRUE leaves only this function on failure; the calling test continues.
    ASSERT_TRUE(ok("sync_init", nlohmann::json{{"dbPath", db_path().string()}}.dump()).is_null());
  }

  // Members are built in this order and destroyed in reverse: the paths in app_ come from dir_,
  // and router_ takes the three pointers declared before it.
  TempDir dir_;
  std::shared_ptr<FakeApp> app_;
  std::shared_ptr<SyncState> state_;
  std::shared_ptr<TaskPool> pool_;
  CommandRouter router_;
};

}  // namespace vqr::desktop::testing
