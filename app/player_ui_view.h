// A view that shows a video through a player layer that always fills it. No screen of the app
// shows one (videos open in the preview); it exists for a screen that plays a video with its own
// controls.
//
// The player and its layer are data here, as far as such a view needs them: the player names the
// item it plays, the layer has a frame and a player. Nothing decodes or draws.
#ifndef APP_PLAYER_UI_VIEW_H_
#define APP_PLAYER_UI_VIEW_H_

#include <memory>
#include <optional>

#include "platform/foundation/url.h"
#include "platform/uikit/view_controller.h"

struct AVPlayer {
  std::optional<platform::URL> currentItem;
  static std::shared_ptr<AVPlayer> withURL(platform::URL url) {
    return std::make_shared<AVPlayer>(AVPlayer{std::move(url)});
  }
};

struct AVPlayerLayer {
  platform::uikit::CGRect frame;
  std::shared_ptr<AVPlayer> player;
};

class PlayerUIView : public platform::uikit::UIView {
 public:
  // The only way to make one: the layer (a sublayer of the view's own) plays `player`.
  explicit PlayerUIView(std::shared_ptr<AVPlayer> player);

  // The inherited layout, then the layer takes the view's bounds, on every pass.
  void layoutSubviews();

  const AVPlayerLayer& playerLayer() const { return playerLayer_; }
  void setPlayer(std::shared_ptr<AVPlayer> player) { playerLayer_.player = std::move(player); }

 private:
  AVPlayerLayer playerLayer_;
};

#endif  // APP_PLAYER_UI_VIEW_H_
