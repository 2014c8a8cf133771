// The FinderSync framework's interface as Apple documents it (macOS 10.10, with the
// 10.14 additions), for compiling src/hosts/macos against GNUstep on Linux. The
// run-time tests implement FIFinderSync and FIFinderSyncController to play Finder.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSUInteger, FIMenuKind) {
  FIMenuKindContextualMenuForItems = 0,
  FIMenuKindContextualMenuForContainer = 1,
  FIMenuKindContextualMenuForSidebar = 2,
  FIMenuKindToolbarItemMenu = 3,
};

@interface FIFinderSyncController : NSExtensionContext
+ (instancetype)defaultController;
@property(copy, null_resettable) NSSet<NSURL*>* directoryURLs;
- (void)setBadgeImage:(NSImage*)image label:(nullable NSString*)label forBadgeIdentifier:(NSString*)badgeID;
- (void)setBadgeIdentifier:(NSString*)badgeID forURL:(NSURL*)url;
- (nullable NSURL*)targetedURL;
- (nullable NSArray<NSURL*>*)selectedItemURLs;
@property(class, readonly, getter=isExtensionEnabled) BOOL extensionEnabled;
+ (void)showExtensionManagementInterface;
@end

// Every method is optional: Finder asks the principal object which it implements.
@protocol FIFinderSync <NSObject>
@optional
- (nullable NSMenu*)menuForMenuKind:(FIMenuKind)menuKind;
- (void)beginObservingDirectoryAtURL:(NSURL*)url;
- (void)endObservingDirectoryAtURL:(NSURL*)url;
- (void)requestBadgeIdentifierForURL:(NSURL*)url;
@property(copy, readonly) NSString* toolbarItemName;
@property(copy, readonly) NSImage* toolbarItemImage;
@property(copy, readonly) NSString* toolbarItemToolTip;
@end

@interface FIFinderSync : NSObject <FIFinderSync, NSExtensionRequestHandling>
@end

NS_ASSUME_NONNULL_END
