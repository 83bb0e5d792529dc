// AVAudioPlayer stand-in: a player for one sound file. Nothing is decoded or heard here; the player
// checks that its file is there and records what it is asked to do (prepare, play, pause, stop), so
// tests and the browser front end can see it. Main thread. Recorded stand-in.
#ifndef PLATFORM_AVFOUNDATION_AUDIO_PLAYER_H_
#define PLATFORM_AVFOUNDATION_AUDIO_PLAYER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/foundation/url.h"

namespace platform::avfoundation {

class AVAudioPlayer {
 public:
  // A player for the file at `url`: InvalidArgument for a URL that is not a file URL, NotFound
  // when there is no regular file there.
  static absl::StatusOr<std::shared_ptr<AVAudioPlayer>> make(const URL& url);

  const URL& url() const { return url_; }
  bool prepareToPlay();
  bool play();
  void pause();
  // Stops and forgets the position.
  void stop();
  bool isPlaying() const { return playing_; }

  // What the player was asked, in order: "prepareToPlay", "play", "pause", "stop".
  const std::vector<std::string>& events() const { return events_; }

 private:
  explicit AVAudioPlayer(URL url) : url_(std::move(url)) {}

  URL url_;
  bool playing_ = false;
  std::vector<std::string> events_;
};

}  // namespace platform::avfoundation

#endif  // PLATFORM_AVFOUNDATION_AUDIO_PLAYER_H_
