/*
 * Checks that AVAudioPlayer::make refuses a web URL and any path that is not a regular file, and
 * that a made player records each request in call order while isPlaying follows play, pause and
 * stop.
 */
#include "platform/avfoundation/audio_player.h"

#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace platform::avfoundation {
namespace {

TEST(AudioPlayerTest, RefusesWhatIsNotASoundFile) {
  testing_support::TempDir dir;
  struct Case {
    std::string url;
    absl::StatusCode code;
  };
  // The temporary folder exists but is not a regular file, so it gives NotFound just as the
  // missing path does.
  const std::vector<Case> cases = {
      {"https://example.com/a.m4a", absl::StatusCode::kInvalidArgument},
      {"file://" + (dir.path() / "missing.m4a").string(), absl::StatusCode::kNotFound},
      {"file://" + dir.path().string(), absl::StatusCode::kNotFound},  // a folder
  };
  for (const Case& c : cases) {
    auto player = AVAudioPlayer::make(*URL::parse(c.url));
    EXPECT_EQ(player.status().code(), c.code) << c.url;
  }
}

TEST(AudioPlayerTest, RecordsWhatItIsAskedAndTracksPlaying) {
  testing_support::TempDir dir;
  std::filesystem::path file = dir.path() / "voice.m4a";
  // Any bytes make a regular file here; make only checks that the file is there.
  std::ofstream(file) << "sound";
  auto player = AVAudioPlayer::make(*URL::parse("file://" + file.string()));
  ASSERT_TRUE(player.ok()) << player.status();
  auto& p = **player;
  EXPECT_FALSE(p.isPlaying());
  p.prepareToPlay();
  p.play();
  EXPECT_TRUE(p.isPlaying());
  p.pause();
  EXPECT_FALSE(p.isPlaying());
  p.play();
  p.stop();
  EXPECT_FALSE(p.isPlaying());
  // The second play is recorded too: events keep every request, not just the latest state.
  EXPECT_EQ(p.events(),
            std::vector<std::string>({"prepareToPlay", "play", "pause", "play", "stop"}));
}

}  // namespace
}  // namespace platform::avfoundation
