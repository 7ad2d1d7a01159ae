#include "statusitem/status_item.h"

#include <cstring>
#include <utility>
#include <vector>

#include "statusitem/listener.h"
#include "statusitem/no_throw.h"

namespace ql::statusitem {
namespace {

namespace pf = platform;

// Built by the first install block and kept until the process ends. Main
// thread only: every block that touches them runs on the main queue.
pf::StatusItem* gItem = nullptr;
pf::Menu* gMenu = nullptr;
pf::Image* gMonochromeImage = nullptr;
pf::Image* gColorImage = nullptr;
pf::Target* gTarget = nullptr;
pf::MenuItem* gOpen = nullptr;
pf::MenuItem* gToggle = nullptr;
pf::MenuItem* gQuit = nullptr;

constexpr double kIconPoints = 22;
constexpr double kVariableLength = -1;
// Left- and right-mouse-up both fire the button's action; the action itself
// tells them apart.
constexpr std::uint64_t kClickMask =
    (std::uint64_t{1} << pf::kLeftMouseUp) | (std::uint64_t{1} << pf::kRightMouseUp);

std::vector<std::uint8_t> copyBytes(JNIEnv* env, jbyteArray array) {
  // Sized before the elements are taken, so a failed allocation cannot
  // leave them unreleased.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(env->GetArrayLength(array)));
  jbyte* elements = env->GetByteArrayElements(array, nullptr);
  if (elements == nullptr) {
    // The VM could not pin or copy the array. The icon decodes to nothing;
    // the OutOfMemoryError is cleared because more JNI calls follow and the
    // export reports nothing.
    env->ExceptionClear();
    return {};
  }
  if (!bytes.empty()) std::memcpy(bytes.data(), elements, bytes.size());
  env->ReleaseByteArrayElements(array, elements, JNI_ABORT);
  return bytes;
}

pf::Image* makeIcon(const std::vector<std::uint8_t>& encoded, bool isTemplate) {
  pf::Image* image = pf::newImage(encoded);
  pf::setImageSize(image, kIconPoints, kIconPoints);
  pf::setImageTemplate(image, isTemplate);
  return image;
}

pf::MenuItem* menuItem(pf::Action action) {
  pf::MenuItem* item = pf::newMenuItem(u"", action, u"");
  pf::setItemTarget(item, gTarget);
  return item;
}

void open() {
  pf::activateIgnoringOtherApps();
  callListener("onOpen");
}

void buttonClicked() {
  pf::Event event = pf::currentEvent();
  bool menuWanted = event.type == pf::kRightMouseUp ||
                    (event.modifierFlags & pf::kControlKeyFlag) != 0;
  if (menuWanted) {
    // Attached only for this click: while a menu is attached the button
    // would open it on every click and never send us the left click.
    pf::setItemMenu(gItem, gMenu);
    pf::performButtonClick(gItem);
    pf::setItemMenu(gItem, nullptr);
    return;
  }
  if (pf::appIsActive()) {
    callListener("onToggleWindow");
  } else {
    open();
  }
}

void perform(pf::Action action) {
  switch (action) {
    case pf::Action::buttonClicked: buttonClicked(); return;
    case pf::Action::open: open(); return;
    case pf::Action::toggle: callListener("onToggle"); return;
    // The Java side decides whether the process ends.
    case pf::Action::quit: callListener("onQuit"); return;
  }
}

void buildMenu() {
  gMenu = pf::newMenu();
  pf::setAutoenablesItems(gMenu, false);
  gOpen = menuItem(pf::Action::open);
  gToggle = menuItem(pf::Action::toggle);
  gQuit = menuItem(pf::Action::quit);
  pf::addItem(gMenu, gOpen);
  pf::addItem(gMenu, pf::separatorItem());
  pf::addItem(gMenu, gToggle);
  pf::addItem(gMenu, pf::separatorItem());
  pf::addItem(gMenu, gQuit);
}

void installBlock(const std::vector<std::uint8_t>& monochrome,
                  const std::vector<std::uint8_t>& colour) {
  if (gItem != nullptr) return;  // built once; later icons are ignored
  // Template: the menu bar tints it for light and dark mode.
  gMonochromeImage = makeIcon(monochrome, true);
  gColorImage = makeIcon(colour, false);
  gTarget = pf::newTarget(&perform);
  gItem = pf::newStatusItem(kVariableLength);
  pf::setAutosaveName(gItem, "QuorLexMenuBarItem");
  pf::setButtonImage(gItem, gMonochromeImage);
  pf::setButtonToolTip(gItem, "Quor-Lex");
  pf::setButtonSendActionOn(gItem, kClickMask);
  pf::setButtonTarget(gItem, gTarget);
  pf::setButtonAction(gItem, pf::Action::buttonClicked);
  buildMenu();
}

struct Update {
  std::u16string openTitle;
  std::u16string toggleTitle;
  bool toggleEnabled;
  std::u16string quitTitle;
  bool showColour;
};

void updateBlock(const Update& u) {
  if (gItem == nullptr) return;
  pf::setItemTitle(gOpen, u.openTitle);
  pf::setItemTitle(gToggle, u.toggleTitle);
  pf::setItemEnabled(gToggle, u.toggleEnabled);
  pf::setItemTitle(gQuit, u.quitTitle);
  pf::Image* wanted = u.showColour ? gColorImage : gMonochromeImage;
  // Setting the same image again makes the menu bar redraw the item.
  if (pf::buttonImage(gItem) != wanted) pf::setButtonImage(gItem, wanted);
}

}  // namespace

std::u16string toNSString(JNIEnv* env, jstring text) {
  if (text == nullptr) return {};
  jsize length = env->GetStringLength(text);
  std::u16string copy(static_cast<std::size_t>(length), u'\0');
  const jchar* chars = env->GetStringChars(text, nullptr);
  if (chars == nullptr) {
    env->ExceptionClear();  // as for the icons: an empty title, nothing reported
    return {};
  }
  std::memcpy(copy.data(), chars, copy.size() * sizeof(char16_t));
  env->ReleaseStringChars(text, chars);
  return copy;
}

void install(JNIEnv* env, jobject listener, jbyteArray monochrome,
             jbyteArray colour) {
  setListener(env, listener);
  std::vector<std::uint8_t> mono = copyBytes(env, monochrome);
  std::vector<std::uint8_t> color = copyBytes(env, colour);
  pf::postMain([mono = std::move(mono), color = std::move(color)] {
    installBlock(mono, color);
  });
}

void update(JNIEnv* env, jstring openTitle, jstring toggleTitle,
            jboolean toggleEnabled, jstring quitTitle, jboolean showColour) {
  Update u{toNSString(env, openTitle), toNSString(env, toggleTitle),
           toggleEnabled == 1, toNSString(env, quitTitle), showColour == 1};
  pf::postMain([u = std::move(u)] { updateBlock(u); });
}

}  // namespace ql::statusitem

extern "C" JNIEXPORT void JNICALL
Java_com_quorlex_app_desktop_StatusItem_nativeInstall(JNIEnv* env, jobject,
                                                      jobject listener,
                                                      jbyteArray monochrome,
                                                      jbyteArray colour) {
  ql::statusitem::ignoringThrow(
      [&] { ql::statusitem::install(env, listener, monochrome, colour); });
}

extern "C" JNIEXPORT void JNICALL
Java_com_quorlex_app_desktop_StatusItem_nativeUpdate(
    JNIEnv* env, jobject, jstring openTitle, jstring toggleTitle,
    jboolean toggleEnabled, jstring quitTitle, jboolean showColour) {
  ql::statusitem::ignoringThrow([&] {
    ql::statusitem::update(env, openTitle, toggleTitle, toggleEnabled,
                           quitTitle, showColour);
  });
}
