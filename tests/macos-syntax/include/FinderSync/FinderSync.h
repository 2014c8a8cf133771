#pragma once
// Syntax-check declarations: the FinderSync classes used (see tests/macos-syntax/README.md).

#import <AppKit/AppKit.h>

// Where Finder shows a menu the extension supplies.
enum FIMenuKind : NSInteger {
  FIMenuKindContextualMenuForItems = 0,
  FIMenuKindContextualMenuForContainer = 1,
  FIMenuKindContextualMenuForSidebar = 2,
  FIMenuKindToolbarItemMenu = 3,
};
typedef enum FIMenuKind FIMenuKind;

// The extension's principal class derives from this one.
@interface FIFinderSync : NSObject
@end

// This extension's bridge to Finder.
@interface FIFinderSyncController : NSObject
+ (instancetype)defaultController;
@property(copy) NSSet<NSURL*>* directoryURLs;
- (void)setBadgeImage:(NSImage*)image label:(NSString*)label forBadgeIdentifier:(NSString*)badgeID;
- (void)setBadgeIdentifier:(NSString*)badgeID forURL:(NSURL*)url;
- (NSArray<NSURL*>*)selectedItemURLs;
@end
