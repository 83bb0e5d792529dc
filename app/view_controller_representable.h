// Hosts a platform view controller in the declarative tree, the way the screens' representable
// values (pickers, the preview) need it: the value `R` says how to make its coordinator and its
// controller and how the controller shows in the tree (R::platformView); this view makes both once
// for as long as its identity lives. They are kept in state, not in the value, because each
// coordinator keeps a copy of the value that made it.
#ifndef APP_VIEW_CONTROLLER_REPRESENTABLE_H_
#define APP_VIEW_CONTROLLER_REPRESENTABLE_H_

#include <memory>

#include "platform/ui/observable.h"
#include "platform/ui/state.h"
#include "platform/ui/view.h"

template <class R>
struct ViewControllerRepresentable {
  class Host : public platform::ui::ObservableObject {
   public:
    std::shared_ptr<typename R::Controller> controller;
    std::shared_ptr<typename R::Coordinator> coordinator;
  };

  R representable;
  platform::ui::StateObject<Host> host{[] { return std::make_shared<Host>(); }};

  platform::ui::AnyView body() const {
    auto h = host.get();
    if (!h->controller) {
      h->coordinator = representable.makeCoordinator();
      h->controller = representable.makeUIViewController(h->coordinator);
    } else {
      representable.updateUIViewController(*h->controller);
    }
    return R::platformView(h->controller);
  }
};

#endif  // APP_VIEW_CONTROLLER_REPRESENTABLE_H_
