/*
 * Declares the small part of AppKit needed to type-check code that builds coloured symbol images,
 * fills menus and opens URLs. The classes have interfaces but no implementations here, so this
 * serves parsing, not linking or running.
 */
#pragma once
// Syntax-check declarations: the AppKit classes and constants used
// (see tests/macos-syntax/README.md).

#import <Foundation/Foundation.h>

// --- NSColor ---
@interface NSColor : NSObject
@property(class, strong, readonly) NSColor* whiteColor;
@property(class, strong, readonly) NSColor* systemOrangeColor;
@property(class, strong, readonly) NSColor* systemBlueColor;
@end

// --- Font weights ---
typedef CGFloat NSFontWeight;
// Declared without values, so code cannot use a weight where a compile-time constant is needed,
// such as a case label.
extern "C" const NSFontWeight NSFontWeightUltraLight;
extern "C" const NSFontWeight NSFontWeightThin;
extern "C" const NSFontWeight NSFontWeightLight;
extern "C" const NSFontWeight NSFontWeightRegular;
extern "C" const NSFontWeight NSFontWeightMedium;
extern "C" const NSFontWeight NSFontWeightSemibold;
extern "C" const NSFontWeight NSFontWeightBold;
extern "C" const NSFontWeight NSFontWeightHeavy;
extern "C" const NSFontWeight NSFontWeightBlack;

// --- NSImage ---
@interface NSImageSymbolConfiguration : NSObject
+ (instancetype)configurationWithPointSize:(CGFloat)pointSize weight:(NSFontWeight)weight;
+ (instancetype)configurationWithPaletteColors:(NSArray<NSColor*>*)paletteColors;
- (NSImageSymbolConfiguration*)configurationByApplyingConfiguration:(NSImageSymbolConfiguration*)configuration;
@end

typedef NSString* NSImageName;
extern "C" NSImageName const NSImageNameApplicationIcon;

// In AppKit both lookups by name give nil when no such image exists, and applying a configuration
// returns an image instead of changing the receiver.
@interface NSImage : NSObject
+ (NSImage*)imageNamed:(NSImageName)name;
+ (instancetype)imageWithSystemSymbolName:(NSString*)name accessibilityDescription:(NSString*)description;
- (NSImage*)imageWithSymbolConfiguration:(NSImageSymbolConfiguration*)configuration;
@end

// --- Menus ---
@interface NSMenuItem : NSObject
- (instancetype)initWithTitle:(NSString*)string action:(SEL)selector keyEquivalent:(NSString*)charCode;
// Weak, so the item does not keep its target alive: something else must own the target for as long
// as the item may be chosen.
@property(weak) id target;
@property(strong) NSImage* image;
@end

@interface NSMenu : NSObject
- (instancetype)initWithTitle:(NSString*)title;
- (void)addItem:(NSMenuItem*)newItem;
@property(readonly) NSInteger numberOfItems;
@end

// --- NSWorkspace ---
@interface NSWorkspace : NSObject
@property(class, readonly, strong) NSWorkspace* sharedWorkspace;
- (BOOL)openURL:(NSURL*)url;
@end
