// CoreWLAN/CoreWLAN.h, macOS SDK: the Wi-Fi client and interface calls the
// status item's glue uses, in the shapes of Apple's Core WLAN reference.
// Objective-C only.
#pragma once
#include <Foundation/Foundation.h>

@interface CWChannel : NSObject
@end

@interface CWInterface : NSObject
- (BOOL)powerOn;
- (NSString*)ssid;
- (CWChannel*)wlanChannel;
- (NSInteger)rssiValue;
@end

@interface CWWiFiClient : NSObject
+ (CWWiFiClient*)sharedWiFiClient;
- (CWInterface*)interface;
@end
