/*
 * Makes a player only when a file URL names an existing regular file. Its playback calls append
 * their names to events_ and track playing_, and the calls that return a value return true.
 */
#include "platform/avfoundation/audio_player.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace platform::avfoundation {

absl::StatusOr<std::shared_ptr<AVAudioPlayer>> AVAudioPlayer::make(const URL& url) {
  if (!url.isFileURL()) return absl::InvalidArgumentError("The sound is not a file URL.");
  absl::StatusOr<std::filesystem::path> path = url.filePath();
  if (!path.ok()) return path.status();
  std::error_code ec;
  // The error_code overload reports failure instead of throwing, so a path that cannot be checked
  // also reads as not found.
  if (!std::filesystem::is_regular_file(*path, ec)) {
    return absl::NotFoundError("There is no sound file at the URL.");
  }
  return std::shared_ptr<AVAudioPlayer>(new AVAudioPlayer(url));
}

bool AVAudioPlayer::prepareToPlay() {
  events_.push_back("prepareToPlay");
  return true;
}

bool AVAudioPlayer::play() {
  events_.push_back("play");
  // Only play sets playing_; pause and stop both clear it.
  playing_ = true;
  return true;
}

void AVAudioPlayer::pause() {
  events_.push_back("pause");
  playing_ = false;
}

void AVAudioPlayer::stop() {
  events_.push_back("stop");
  playing_ = false;
}

}  // namespace platform::avfoundation
