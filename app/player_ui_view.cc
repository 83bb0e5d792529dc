/*
 * Keeps a player layer that plays the player and fills the view's bounds.
 */
#include "app/player_ui_view.h"

#include <utility>

PlayerUIView::PlayerUIView(std::shared_ptr<AVPlayer> player) {
  playerLayer_.player = std::move(player);
  layoutSubviews();
}

void PlayerUIView::layoutSubviews() { playerLayer_.frame = bounds(); }
