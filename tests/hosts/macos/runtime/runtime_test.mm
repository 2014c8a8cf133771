// The principal class as runtime.mm builds it, in a real Objective-C runtime: the
// class Finder would instantiate, messages sent the way Finder sends them, and the
// memory managed by hand. Each test registers a copy of the description under a
// name of its own, as a class stays registered for the life of the process.

#import <objc/runtime.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/finder.hpp"
#include "hosts/macos/host.hpp"
#include "hosts/macos/runtime.hpp"
#include "core/menu.hpp"
#include "core/rules/open_url.hpp"
#include "core/principal.hpp"
#include "system.h"
#include "worker.hpp"

// The principal class's methods as the compiler encodes them from the declarations
// Finder and AppKit call them through.
@interface TWReferenceFinderSync : FIFinderSync
- (void)openWithTarnWick:(id)sender;
- (void)openFolder:(id)sender;
@end

@implementation TWReferenceFinderSync
- (void)dealloc {
  [super dealloc];
}
- (instancetype)init {
  return [super init];
}
- (void)openWithTarnWick:(id)sender {
  (void)sender;
}
- (void)openFolder:(id)sender {
  (void)sender;
}
- (NSMenu*)menuForMenuKind:(FIMenuKind)menuKind {
  (void)menuKind;
  return nil;
}
- (void)beginObservingDirectoryAtURL:(NSURL*)url {
  (void)url;
}
- (void)endObservingDirectoryAtURL:(NSURL*)url {
  (void)url;
}
- (void)requestBadgeIdentifierForURL:(NSURL*)url {
  (void)url;
}
@end

namespace tarnwick::finder {
namespace {

// A copy of the principal class under another name.
ClassDescription probe(const char* name) {
  ClassDescription description = principal_class();
  description.name = name;
  return description;
}

Class registered(const ClassDescription& description) {
  EXPECT_EQ(macos::register_class(description, macos::make_host()), Registration::Registered) << description.name;
  return objc_lookUpClass(description.name.c_str());
}

// A type encoding without its frame offsets: "@16@0:8" is "@@:".
std::string shape_of(const char* types) {
  std::string shape;
  for (const char* c = types; c != nullptr && *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') shape += *c;
  }
  return shape;
}

std::set<std::string> own_selectors(Class cls) {
  std::set<std::string> selectors;
  unsigned int count = 0;
  Method* methods = class_copyMethodList(cls, &count);
  for (unsigned int i = 0; i < count; ++i) selectors.insert(sel_getName(method_getName(methods[i])));
  free(methods);
  return selectors;
}

std::size_t align_up(std::size_t offset, std::size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

NSURL* file_url(NSString* path) { return [NSURL fileURLWithPath:path isDirectory:NO]; }
NSURL* folder_url(NSString* path) { return [NSURL fileURLWithPath:path isDirectory:YES]; }

TEST(ObjcRuntime, TheClassHasEveryDescribedMethodWithTheEncodingOfItsDeclaration) {
  const ClassDescription description = probe("TWProbeEncodings");
  Class cls = registered(description);
  ASSERT_NE(cls, Nil);
  EXPECT_EQ(class_getSuperclass(cls), [FIFinderSync class]);

  std::set<std::string> described;
  for (const auto& member : description.members) {
    const auto* method = std::get_if<MethodDescription>(&member);
    if (method == nullptr) continue;
    described.insert(method->selector);
    const SEL selector = sel_registerName(method->selector.c_str());
    const Method declared = class_getInstanceMethod([TWReferenceFinderSync class], selector);
    ASSERT_NE(declared, nullptr) << method->selector << " is no method Finder or a menu item sends";
    const Method installed = class_getInstanceMethod(cls, selector);
    ASSERT_NE(installed, nullptr) << method->selector;
    EXPECT_EQ(shape_of(method_getTypeEncoding(installed)), shape_of(method_getTypeEncoding(declared)))
        << method->selector;
  }
  EXPECT_EQ(own_selectors(cls), described);
}

TEST(ObjcRuntime, InstanceVariablesLieWhereTheirAlignmentPutsThem) {
  // A byte ahead of them, so that only an alignment honoured lands them right.
  ClassDescription description = probe("TWProbeIvars");
  description.ivars.insert(description.ivars.begin(), IvarDescription{"leading_byte", 1, 1, "C"});
  Class cls = registered(description);
  ASSERT_NE(cls, Nil);

  std::size_t end = class_getInstanceSize([FIFinderSync class]);
  for (const IvarDescription& ivar : description.ivars) {
    const Ivar found = class_getInstanceVariable(cls, ivar.name.c_str());
    ASSERT_NE(found, nullptr) << ivar.name;
    const std::size_t expected = align_up(end, ivar.alignment);
    EXPECT_EQ(static_cast<std::size_t>(ivar_getOffset(found)), expected) << ivar.name;
    end = expected + ivar.size;
  }
  // What the bodies construct there needs its own alignment.
  const Ivar ivars = class_getInstanceVariable(cls, std::string(kIvarsName).c_str());
  ASSERT_NE(ivars, nullptr);
  EXPECT_EQ(ivar_getOffset(ivars) % alignof(Ivars), 0u);

  runtime_test::Worker worker;
  @autoreleasepool {
    id object = [[cls alloc] init];
    ASSERT_NE(object, nil);
    [object release];
  }
  EXPECT_TRUE(runtime_test::Worker::all_ended());
}

// Finder: alloc and init, the menu for every kind, the menu item's action sent to
// the principal object, the URL callbacks the object responds to, release.
TEST(ObjcRuntime, FinderDrivesAnObjectThroughItsLife) {
  Class cls = registered(probe("TWProbeLife"));
  ASSERT_NE(cls, Nil);
  runtime_test::Worker worker;
  played::clear_events();
  played::set_selection(@[ file_url(@"/v/a.md") ]);
  const int inits = played::superclass_inits();
  const int deallocs = played::superclass_deallocs();

  @autoreleasepool {
    id<FIFinderSync> object = [[cls alloc] init];
    ASSERT_NE(object, nil);
    EXPECT_EQ(played::superclass_inits(), inits + 1);
    EXPECT_EQ(played::events_starting("setDirectoryURLs"), std::vector<std::string>{"setDirectoryURLs /"});
    EXPECT_EQ(played::events_starting("os_log"),
              std::vector<std::string>{"os_log " TW_BUNDLE_ID_VALUE
                                       " init default initialised; the worker reads the hand-off file <private>"});
    EXPECT_EQ(
        played::events_starting("setBadgeImage"),
        (std::vector<std::string>{
            R"(setBadgeImage conflict exclamationmark.triangle.fill whiteColor,systemOrangeColor 24 regular "Conflict")",
            R"(setBadgeImage unsaved pencil.circle.fill whiteColor,systemBlueColor 24 regular "Unsaved changes")"}));

    struct Case {
      FIMenuKind kind;
      bool has_menu;
    };
    for (const Case c :
         {Case{FIMenuKindContextualMenuForItems, true}, Case{FIMenuKindContextualMenuForContainer, false},
          Case{FIMenuKindContextualMenuForSidebar, false}, Case{FIMenuKindToolbarItemMenu, false}}) {
      NSMenu* menu = [object menuForMenuKind:c.kind];
      EXPECT_EQ(menu != nil, c.has_menu) << "kind " << c.kind;
    }

    NSMenu* menu = [object menuForMenuKind:FIMenuKindContextualMenuForItems];
    ASSERT_EQ([menu numberOfItems], 1);
    NSMenuItem* item = [menu itemAtIndex:0];
    EXPECT_STREQ([[item title] UTF8String], "Open with TarnWick");
    EXPECT_STREQ(sel_getName([item action]), "openWithTarnWick:");
    EXPECT_STREQ([[[item image] description] UTF8String], "application icon");
    EXPECT_EQ([item target], nil) << "Finder sends the action to the principal object";
    ASSERT_TRUE([object respondsToSelector:[item action]]);
    [object performSelector:[item action] withObject:item];
    EXPECT_EQ(played::events_starting("openURL"),
              std::vector<std::string>{"openURL " + open_link_url(kOpenFileAction, "/v/a.md")});

    // Finder sends an optional callback only to an object that responds to it.
    if ([object respondsToSelector:@selector(beginObservingDirectoryAtURL:)]) {
      [object beginObservingDirectoryAtURL:folder_url(@"/v")];
    }
    ASSERT_TRUE([object respondsToSelector:@selector(requestBadgeIdentifierForURL:)]);
    ASSERT_TRUE([object respondsToSelector:@selector(endObservingDirectoryAtURL:)]);
    [object requestBadgeIdentifierForURL:file_url(@"/v/a.md")];
    [object endObservingDirectoryAtURL:folder_url(@"/v")];
    ASSERT_TRUE(worker.wait_for_requests(2));
    EXPECT_EQ(worker.requests(), (std::vector<std::string>{"badge:/v/a.md", "end:/v"}));

    ASSERT_TRUE(played::wait_for_main_queue(1, std::chrono::seconds(5)));
    EXPECT_TRUE(played::events_starting("setBadgeIdentifier").empty()) << "set before the main queue ran";
    EXPECT_EQ(played::drain_main_queue(), 1u);
    EXPECT_EQ(played::events_starting("setBadgeIdentifier"),
              std::vector<std::string>{"setBadgeIdentifier conflict /v/a.md on the main queue"});

    [object release];
  }
  EXPECT_EQ(played::superclass_deallocs(), deallocs + 1);
  EXPECT_TRUE(runtime_test::Worker::all_ended());
  played::set_selection(nil);
}

// Key-value observing and the like derive a class from the principal class at run
// time: its objects still reach the bodies.
TEST(ObjcRuntime, ASubclassMadeAtRunTimeReachesTheBodies) {
  Class parent = registered(probe("TWProbeParent"));
  ASSERT_NE(parent, Nil);
  Class child = objc_allocateClassPair(parent, "TWProbeParentChild", 0);
  ASSERT_NE(child, Nil);
  objc_registerClassPair(child);
  runtime_test::Worker worker;
  played::set_selection(@[ folder_url(@"/v") ]);
  const int deallocs = played::superclass_deallocs();

  @autoreleasepool {
    id<FIFinderSync> object = [[child alloc] init];
    ASSERT_NE(object, nil);
    NSMenu* menu = [object menuForMenuKind:FIMenuKindContextualMenuForItems];
    ASSERT_EQ([menu numberOfItems], 1);
    EXPECT_STREQ(sel_getName([[menu itemAtIndex:0] action]), "openFolder:");
    [object release];
  }
  EXPECT_EQ(played::superclass_deallocs(), deallocs + 1);
  EXPECT_TRUE(runtime_test::Worker::all_ended());
  played::set_selection(nil);
}

TEST(ObjcRuntime, ARefusedRegistrationSaysWhyAndLeavesNoClass) {
  const auto host = macos::make_host();
  ClassDescription twice = probe("TWProbeTwice");
  ASSERT_EQ(macos::register_class(twice, host), Registration::Registered);

  ClassDescription orphan = probe("TWProbeOrphan");
  orphan.superclass = "FIFinderSyncMisspelt";
  ClassDescription repeated = probe("TWProbeRepeatedMethod");
  repeated.members.push_back(repeated.members.front());  // dealloc again

  struct Case {
    const ClassDescription* description;
    Registration expected;
    bool class_left;
  };
  for (const Case& c : {Case{&twice, Registration::NameTaken, true}, Case{&orphan, Registration::NoSuperclass, false},
                        Case{&repeated, Registration::Refused, false}}) {
    EXPECT_EQ(macos::register_class(*c.description, host), c.expected) << c.description->name;
    EXPECT_EQ(objc_lookUpClass(c.description->name.c_str()) != Nil, c.class_left) << c.description->name;
  }
}

// An init that returns nil releases its receiver exactly once, whether its body gave
// up before the superclass's init or the superclass's init returned nil (having
// released it itself).
MessageResult counting_dealloc(const std::shared_ptr<Host>&, Instance& self, const MessageArgument&) {
  self.super_dealloc();
  return {};
}
MessageResult give_up_init(const std::shared_ptr<Host>&, Instance&, const MessageArgument&) { return false; }
MessageResult super_init_only(const std::shared_ptr<Host>&, Instance& self, const MessageArgument&) {
  return self.super_init();
}

TEST(ObjcRuntime, AnInitThatFailsReleasesTheObjectOnce) {
  struct Case {
    const char* name;
    MethodBody init;
    bool superclass_init_fails;
    int superclass_inits;
  };
  for (const Case& c :
       {Case{"TWProbeGivesUp", give_up_init, false, 0}, Case{"TWProbeSuperNil", super_init_only, true, 1}}) {
    ClassDescription description;
    description.name = c.name;
    description.superclass = "FIFinderSync";
    description.members = {MethodDescription{"dealloc", MethodShape::Dealloc, "v@:", counting_dealloc},
                           MethodDescription{"init", MethodShape::Init, "@@:", c.init}};
    Class cls = registered(description);
    ASSERT_NE(cls, Nil);
    played::set_superclass_init_fails(c.superclass_init_fails);
    const int inits = played::superclass_inits();
    const int deallocs = played::superclass_deallocs();
    @autoreleasepool {
      EXPECT_EQ([[cls alloc] init], nil) << c.name;
    }
    played::set_superclass_init_fails(false);
    EXPECT_EQ(played::superclass_inits(), inits + c.superclass_inits) << c.name;
    EXPECT_EQ(played::superclass_deallocs(), deallocs + 1) << c.name;
  }
}

TEST(ObjcRuntimeDeathTest, ThePrincipalClassStopsWhenTheSuperclassInitReturnsNil) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Class cls = registered(probe("TWProbeDeath"));
        runtime_test::Worker worker;
        played::set_superclass_init_fails(true);
        (void)[[cls alloc] init];
      },
      "FIFinderSync init returned nil");
}

}  // namespace
}  // namespace tarnwick::finder
