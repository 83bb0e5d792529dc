// Every row of the measurement test programs that link this file checks every kept answer the
// road gives (measurement/foundation/kept_answers.h): a place that answers with a kept answer also
// works it out afresh, and a difference fails the row that was running, whatever thread found
// it. So the rule a kept answer rests on, that every writer of what it read tells it, holds for
// every state and every writer the rows make the road meet, not only for the writers a table
// lists. Linked as an object library (measurement_kept_answers_check), so that the registration
// below is in the program whether or not a test names it.
#include <string>

#include "gtest/gtest.h"
#include "measurement/foundation/kept_answers.h"

namespace {

class KeptAnswersCheckEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    APMSetKeptAnswersCheckForTesting([](const std::string& difference) {
      ADD_FAILURE() << "a kept answer differs from the one worked out afresh: " << difference;
    });
  }
  void TearDown() override { APMSetKeptAnswersCheckForTesting(nullptr); }
};

[[maybe_unused]] ::testing::Environment* const kKeptAnswersCheck =
    ::testing::AddGlobalTestEnvironment(new KeptAnswersCheckEnvironment);

}  // namespace
