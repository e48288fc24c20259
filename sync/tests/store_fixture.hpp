#pragma once

// A store on a fresh file, and the calls most store tests make, each failing
// the test with the store's own text when it errs.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vqr/sync/engine.hpp"
#include "vqr/test/temp_dir.hpp"

namespace vqr::sync::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SyncEngine::connect_file(path_);
    ASSERT_TRUE(opened) << opened.error().display();
    engine_ = std::move(*opened);
  }

  std::int64_t enqueue_op(const std::string& user, OpKind op, const std::string& id,
                          std::optional<nlohmann::json> payload,
                          std::optional<std::string> base_v) {
    auto seq = engine_->enqueue_op(user, op, id, payload, base_v);
    EXPECT_TRUE(seq) << seq.error().display();
    return seq ? *seq : -1;
  }

  std::vector<PendingOp> ops(const std::string& user) {
    auto listed = engine_->get_ops(user);
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? *listed : std::vector<PendingOp>{};
  }

  vqr::test::TempDir dir_;
  std::string path_ = dir_.file("outbox.db");
  std::shared_ptr<SyncEngine> engine_;
};

}  // namespace vqr::sync::testing
