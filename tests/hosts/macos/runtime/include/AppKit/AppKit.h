// GNUstep's AppKit, plus the symbol images of macOS 11 and 12 and the named image
// that src/hosts/macos uses, declared as Apple documents them. The run-time tests
// implement them.
#pragma once

#include_next <AppKit/AppKit.h>

NS_ASSUME_NONNULL_BEGIN

typedef NSString* NSImageName;
APPKIT_EXPORT NSImageName const NSImageNameApplicationIcon;

@interface NSImageSymbolConfiguration : NSObject <NSCopying, NSSecureCoding>
+ (instancetype)configurationWithPointSize:(CGFloat)pointSize weight:(NSFontWeight)weight;
+ (instancetype)configurationWithPaletteColors:(NSArray<NSColor*>*)paletteColors;
- (NSImageSymbolConfiguration*)configurationByApplyingConfiguration:(NSImageSymbolConfiguration*)configuration;
@end

@interface NSImage (TWSymbolImages)
+ (nullable instancetype)imageWithSystemSymbolName:(NSString*)name
                          accessibilityDescription:(nullable NSString*)description;
- (nullable NSImage*)imageWithSymbolConfiguration:(NSImageSymbolConfiguration*)configuration;
@end

NS_ASSUME_NONNULL_END
