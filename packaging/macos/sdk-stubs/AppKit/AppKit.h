// AppKit/AppKit.h, macOS SDK: the application, status bar, menu, image,
// event and appearance calls the status item's glue uses, in the shapes of
// Apple's AppKit reference. Objective-C only.
#pragma once
#include <Foundation/Foundation.h>

// NSStatusItem has a property of this class before the interface appears further down, so the name
// is declared ahead.
@class NSMenu;

// Bit n of a mask selects event type n, so types 2 and 4 together give (1 << 2) | (1 << 4) = 20. A
// type passed where a mask is expected compiles but selects other events.
typedef unsigned long long NSEventMask;
typedef NSUInteger NSEventType;
typedef NSUInteger NSEventModifierFlags;
typedef NSInteger NSApplicationActivationPolicy;
typedef NSString* NSAppearanceName;
typedef NSString* NSStatusItemAutosaveName;

extern "C" NSAppearanceName const NSAppearanceNameAqua;
extern "C" NSAppearanceName const NSAppearanceNameDarkAqua;

@interface NSImage : NSObject
- (instancetype)initWithData:(NSData*)data;
@property NSSize size;
// The property "template" (getter isTemplate), as its accessors: the name
// is a keyword of C++.
- (BOOL)isTemplate;
- (void)setTemplate:(BOOL)isTemplate;
@end

@interface NSEvent : NSObject
@property(readonly) NSEventType type;
@property(readonly) NSEventModifierFlags modifierFlags;
@end

@interface NSAppearance : NSObject
+ (NSAppearance*)appearanceNamed:(NSAppearanceName)name;
@end

@interface NSControl : NSObject
@property(weak) id target;
// Sent to the control's target when the control fires. The target is weak, so the control does not
// keep it alive.
@property SEL action;
- (NSInteger)sendActionOn:(NSEventMask)mask;
- (void)performClick:(id)sender;
@property(copy) NSString* toolTip;
@end

@interface NSButton : NSControl
@property(strong) NSImage* image;
@end

@interface NSStatusBarButton : NSButton
@end

@interface NSStatusItem : NSObject
@property(strong) NSMenu* menu;
// Read-only: callers configure the button the item already has and cannot put another in its
// place.
@property(readonly, strong) NSStatusBarButton* button;
@property(copy) NSStatusItemAutosaveName autosaveName;
@end

@interface NSStatusBar : NSObject
@property(class, readonly, strong) NSStatusBar* systemStatusBar;
- (NSStatusItem*)statusItemWithLength:(CGFloat)length;
@end

@interface NSMenuItem : NSObject
+ (NSMenuItem*)separatorItem;
- (instancetype)initWithTitle:(NSString*)string
                       action:(SEL)selector
                keyEquivalent:(NSString*)charCode;
// Weak, so whoever builds the menu must keep the target alive; once it is gone this reads nil.
@property(weak) id target;
@property(copy) NSString* title;
// Holds as set only while the owning menu's autoenablesItems is NO.
@property(getter=isEnabled) BOOL enabled;
@end

@interface NSMenu : NSObject
- (void)addItem:(NSMenuItem*)newItem;
// While YES, the menu works out each item's enabled state itself and overrides what was set
// through enabled.
@property BOOL autoenablesItems;
@end

@interface NSApplication : NSObject
@property(class, readonly, strong) NSApplication* sharedApplication;
// Nil when there is no event; messages to nil answer 0, so type and modifierFlags then both read
// 0.
@property(readonly, strong) NSEvent* currentEvent;
@property(readonly, getter=isActive) BOOL active;
- (void)activateIgnoringOtherApps:(BOOL)flag
    __attribute__((deprecated("Use -activate")));
- (NSApplicationActivationPolicy)activationPolicy;
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
// Nil removes the override, and the application follows the system setting again.
@property(strong) NSAppearance* appearance;
@end
