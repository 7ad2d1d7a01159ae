/*
 * Carries two settings from Java to the application: its light or dark appearance and its Dock
 * icon. Each export copies its argument into a block and posts it, so the calling Java thread
 * never touches the application itself. The guard against exceptions covers only the copying and
 * posting, since the block runs later, outside it.
 */
#include "statusitem/appearance.h"

#include "statusitem/no_throw.h"

namespace ql::statusitem {
namespace {

namespace pf = platform;

void setDockVisible(bool visible) {
  if (visible) {
    if (pf::activationPolicy() != pf::kPolicyRegular) {
      pf::setActivationPolicy(pf::kPolicyRegular);
    }
    // Also when the icon was already shown: the user asked to see the app.
    pf::activate();
    return;
  }
  // Compared with accessory rather than regular, so a policy that is neither of the two also
  // becomes accessory.
  if (pf::activationPolicy() != pf::kPolicyAccessory) {
    pf::setActivationPolicy(pf::kPolicyAccessory);
  }
}

}  // namespace

platform::Appearance appearanceFor(jint value) {
  switch (value) {
    case 1: return platform::Appearance::aqua;
    case 2: return platform::Appearance::darkAqua;
    default: return platform::Appearance::none;
  }
}

}  // namespace ql::statusitem

namespace qs = ql::statusitem;

extern "C" JNIEXPORT void JNICALL
Java_com_quorlex_app_desktop_MacAppearance_nativeSet(JNIEnv*, jobject,
                                                     jint value) {
  qs::ignoringThrow([value] {
    qs::platform::postMain(
        [value] { qs::platform::setAppearance(qs::appearanceFor(value)); });
  });
}

extern "C" JNIEXPORT void JNICALL
Java_com_quorlex_app_desktop_MacDock_nativeSetVisible(JNIEnv*, jobject,
                                                      jboolean visible) {
  bool show = visible != 0;
  qs::ignoringThrow(
      [show] { qs::platform::postMain([show] { qs::setDockVisible(show); }); });
}
