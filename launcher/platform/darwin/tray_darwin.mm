// The menu-bar item with the launcher's menu, and the reopen Apple event (the user opens the
// application again while it runs). Built with ARC.
#import <Cocoa/Cocoa.h>

#include <memory>
#include <string>

#include "launcher/platform/assets.hpp"
#include "launcher/platform/darwin/launchd_host.hpp"
#include "launcher/platform/platform.hpp"
#include "launcher/platform/shell_menu.hpp"

namespace {

using corvia::launcher::desktop::MenuAction;
using corvia::launcher::desktop::TrayMenu;

std::string gLocalURL;  // written once before the menu bar starts

NSString* text(const std::string& value) { return [NSString stringWithUTF8String:value.c_str()]; }

// Wakes -[NSApplication run] after -stop: so that it returns.
void stopApplication() {
  [NSApp stop:nil];
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}

}  // namespace

extern "C" void corviaHandleReopen(void) { corvia::platform::openBrowser(gLocalURL); }

@interface CorviaReopenHandler : NSObject
- (void)handleReopen:(NSAppleEventDescriptor*)event withReplyEvent:(NSAppleEventDescriptor*)reply;
@end

@implementation CorviaReopenHandler
- (void)handleReopen:(NSAppleEventDescriptor*)event withReplyEvent:(NSAppleEventDescriptor*)reply {
  (void)event;
  (void)reply;
  corviaHandleReopen();
}
@end

extern "C" void corviaInstallReopenHandler(void) {
  static CorviaReopenHandler* handler = nil;
  if (handler != nil) return;
  handler = [[CorviaReopenHandler alloc] init];
  [[NSAppleEventManager sharedAppleEventManager] setEventHandler:handler
                                                     andSelector:@selector(handleReopen:withReplyEvent:)
                                                   forEventClass:'aevt'
                                                      andEventID:'rapp'];
}

// Receives the menu's clicks; each item's tag is its MenuAction.
@interface CorviaMenuTarget : NSObject
@property(nonatomic, assign) TrayMenu* menu;
@property(nonatomic, strong) NSStatusItem* statusItem;
@property(nonatomic, strong) NSMutableArray<NSMenuItem*>* items;
- (void)clicked:(NSMenuItem*)sender;
- (void)refresh;
@end

@implementation CorviaMenuTarget
- (void)clicked:(NSMenuItem*)sender {
  if (!self.menu->activate(static_cast<MenuAction>(sender.tag))) {
    stopApplication();
    return;
  }
  [self refresh];
}

- (void)refresh {
  const auto entries = self.menu->entries();
  NSUInteger next = 0;
  for (const auto& entry : entries) {
    if (entry.action == MenuAction::separator) continue;
    NSMenuItem* item = self.items[next++];
    item.title = text(entry.title);
    item.toolTip = entry.tooltip.empty() ? nil : text(entry.tooltip);
    item.enabled = !entry.disabled;
    if (entry.checkbox) item.state = entry.checked ? NSControlStateValueOn : NSControlStateValueOff;
  }
  self.statusItem.button.toolTip = text(self.menu->tooltip());
}
@end

namespace corvia::platform {

void runApp(const AppShell& shell, std::stop_token quit) {
  @autoreleasepool {
    gLocalURL = shell.localURL;
    LaunchdHost loginItem(shell.settings);
    TrayMenu menu(shellMenuServices(shell, loginItem), "Show in Finder", "Reveal the Corvia folder in Finder");

    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
    NSStatusItem* statusItem = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    const std::string_view icon = trayIconTiff();
    if (!icon.empty()) {
      NSImage* image = [[NSImage alloc] initWithData:[NSData dataWithBytes:icon.data() length:icon.size()]];
      image.size = NSMakeSize(18, 18);
      image.template = YES;
      statusItem.button.image = image;
    }
    statusItem.button.toolTip = @"Corvia Files";
    corviaInstallReopenHandler();

    CorviaMenuTarget* target = [[CorviaMenuTarget alloc] init];
    target.menu = &menu;
    target.statusItem = statusItem;
    target.items = [NSMutableArray array];
    NSMenu* nsMenu = [[NSMenu alloc] init];
    nsMenu.autoenablesItems = NO;
    for (const auto& entry : menu.entries()) {
      if (entry.action == MenuAction::separator) {
        [nsMenu addItem:[NSMenuItem separatorItem]];
        continue;
      }
      NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:text(entry.title)
                                                    action:@selector(clicked:)
                                             keyEquivalent:@""];
      item.target = target;
      item.tag = static_cast<NSInteger>(entry.action);
      [nsMenu addItem:item];
      [target.items addObject:item];
    }
    statusItem.menu = nsMenu;
    [target refresh];

    const std::stop_callback onQuit(quit, [] { dispatch_async(dispatch_get_main_queue(), ^{ stopApplication(); }); });
    [NSApp run];
    [[NSStatusBar systemStatusBar] removeStatusItem:statusItem];
  }
}

}  // namespace corvia::platform
