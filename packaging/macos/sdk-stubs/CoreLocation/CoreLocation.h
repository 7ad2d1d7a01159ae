// CoreLocation/CoreLocation.h, macOS SDK: the location manager calls the
// status item's glue uses (permission and its state), in the shapes of
// Apple's Core Location reference. Objective-C only.
#pragma once
#include <Foundation/Foundation.h>

typedef int CLAuthorizationStatus;

@class CLLocationManager;

@protocol CLLocationManagerDelegate <NSObject>
@optional
- (void)locationManagerDidChangeAuthorization:(CLLocationManager*)manager;
@end

@interface CLLocationManager : NSObject
+ (BOOL)locationServicesEnabled;
// macOS 11 and later.
@property(nonatomic, readonly) CLAuthorizationStatus authorizationStatus;
@property(weak, nonatomic) id<CLLocationManagerDelegate> delegate;
- (void)requestWhenInUseAuthorization;
@end
