#import "system.h"

#import <dispatch/dispatch.h>
#import <objc/runtime.h>
#import <os/log.h>

#include <cstdarg>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::finder::played {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  NSArray<NSURL*>* selection = nil;     // retained
  NSSet<NSURL*>* directory_urls = nil;  // retained
  bool superclass_init_fails = false;
  int inits = 0;
  int deallocs = 0;
  std::deque<std::pair<void*, dispatch_function_t>> main_queue;
  std::function<int(Class)> extension_main;
};

State& state() {
  static State* const instance = new State();  // objects may outlive the tests
  return *instance;
}

thread_local bool on_main_queue = false;

void record(std::string line) {
  {
    std::lock_guard lock(state().mutex);
    state().events.push_back(std::move(line));
  }
  state().changed.notify_all();
}

std::string text(NSString* string) { return string != nil ? std::string([string UTF8String]) : "(nil)"; }

std::string colour_name(NSColor* colour) {
  if ([colour isEqual:[NSColor whiteColor]]) return "whiteColor";
  if ([colour isEqual:[NSColor systemOrangeColor]]) return "systemOrangeColor";
  if ([colour isEqual:[NSColor systemBlueColor]]) return "systemBlueColor";
  return "otherColor";
}

// Exchanges a class method with the played one that stands in for it; the played
// one reaches the original under its own selector.
void stand_in_class_method(Class cls, SEL original, SEL played) {
  method_exchangeImplementations(class_getClassMethod(cls, original), class_getClassMethod(cls, played));
}

}  // namespace

std::vector<std::string> events() {
  std::lock_guard lock(state().mutex);
  return state().events;
}

void clear_events() {
  std::lock_guard lock(state().mutex);
  state().events.clear();
}

std::vector<std::string> events_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (std::string& line : events()) {
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

void set_selection(NSArray<NSURL*>* urls) {
  std::lock_guard lock(state().mutex);
  [state().selection release];
  state().selection = [urls copy];
}

void set_superclass_init_fails(bool fails) {
  std::lock_guard lock(state().mutex);
  state().superclass_init_fails = fails;
}

int superclass_inits() {
  std::lock_guard lock(state().mutex);
  return state().inits;
}

int superclass_deallocs() {
  std::lock_guard lock(state().mutex);
  return state().deallocs;
}

bool wait_for_main_queue(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state().mutex);
  return state().changed.wait_for(lock, timeout, [&] { return state().main_queue.size() >= count; });
}

std::size_t drain_main_queue() {
  std::size_t ran = 0;
  for (;;) {
    std::pair<void*, dispatch_function_t> unit;
    {
      std::lock_guard lock(state().mutex);
      if (state().main_queue.empty()) return ran;
      unit = state().main_queue.front();
      state().main_queue.pop_front();
    }
    on_main_queue = true;
    unit.second(unit.first);
    on_main_queue = false;
    ++ran;
  }
}

void set_extension_main(std::function<int(Class)> body) {
  std::lock_guard lock(state().mutex);
  state().extension_main = std::move(body);
}

namespace {

// A pool around the whole run, for what the tests make outside pools of their own.
class AutoreleasePool final : public ::testing::Environment {
 public:
  void SetUp() override { pool_ = [[NSAutoreleasePool alloc] init]; }
  void TearDown() override { [pool_ drain]; }

 private:
  NSAutoreleasePool* pool_ = nil;
};

[[maybe_unused]] ::testing::Environment* const pool_environment =
    ::testing::AddGlobalTestEnvironment(new AutoreleasePool());

}  // namespace

}  // namespace tarnwick::finder::played

namespace played = tarnwick::finder::played;

// --- libdispatch: the main queue only ---

struct dispatch_queue_s {
  int unused;
};

namespace {
dispatch_queue_s main_queue_object{};
}

extern "C" dispatch_queue_t dispatch_get_main_queue(void) { return &main_queue_object; }

extern "C" void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  if (queue != &main_queue_object) abort();
  {
    std::lock_guard lock(played::state().mutex);
    played::state().main_queue.emplace_back(context, work);
  }
  played::state().changed.notify_all();
}

// --- os_log: written down as the system shows it without private data enabled ---

struct os_log_s {
  std::string subsystem;
  std::string category;
};

extern "C" os_log_t os_log_create(const char* subsystem, const char* category) {
  return new os_log_s{subsystem, category};  // kept for the process, as the system's are
}

extern "C" void tw_played_os_log(os_log_t log, os_log_type_t type, const char* format, ...) {
  static constexpr std::string_view kPublic = "%{public}s";
  static constexpr std::string_view kPrivate = "%{private}s";
  std::string line = "os_log " + log->subsystem + " " + log->category + " " +
                     (type == OS_LOG_TYPE_ERROR  ? "error"
                      : type == OS_LOG_TYPE_INFO ? "info"
                                                 : "default") +
                     " ";
  va_list arguments;
  va_start(arguments, format);
  for (std::string_view rest = format; !rest.empty();) {
    if (rest.starts_with(kPublic)) {
      line += va_arg(arguments, const char*);
      rest.remove_prefix(kPublic.size());
    } else if (rest.starts_with(kPrivate)) {
      // Every private argument, an empty one too, as the system shows it.
      static_cast<void>(va_arg(arguments, const char*));
      line += "<private>";
      rest.remove_prefix(kPrivate.size());
    } else {
      line += rest.front();
      rest.remove_prefix(1);
    }
  }
  va_end(arguments);
  played::record(std::move(line));
}

// --- NSExtensionMain: starts the class the Info.plist names ---

extern "C" int NSExtensionMain(int argc, char* argv[]) {
  std::string line = "NSExtensionMain";
  for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
  played::record(line + (argv[argc] == nullptr ? "" : " (not null-terminated)"));
  std::function<int(Class)> body;
  {
    std::lock_guard lock(played::state().mutex);
    body = played::state().extension_main;
  }
  Class principal = Nil;
  @autoreleasepool {
    NSDictionary* extension = [[NSBundle mainBundle] objectForInfoDictionaryKey:@"NSExtension"];
    id name =
        [extension isKindOfClass:[NSDictionary class]] ? [extension objectForKey:@"NSExtensionPrincipalClass"] : nil;
    if ([name isKindOfClass:[NSString class]]) principal = NSClassFromString(name);
  }
  return body ? body(principal) : 0;
}

// --- Core Foundation bridging ---

extern "C" CFTypeRef CFBridgingRetain(id object) { return (CFTypeRef)[object retain]; }
extern "C" void CFRelease(CFTypeRef object) { [(id) const_cast<void*>(object) release]; }

// --- FinderSync ---

@implementation FIFinderSync

- (instancetype)init {
  if ((self = [super init]) == nil) return nil;
  bool fails = false;
  {
    std::lock_guard lock(played::state().mutex);
    ++played::state().inits;
    fails = played::state().superclass_init_fails;
  }
  played::record("FIFinderSync init");
  if (fails) {
    [self release];
    return nil;
  }
  return self;
}

- (void)dealloc {
  {
    std::lock_guard lock(played::state().mutex);
    ++played::state().deallocs;
  }
  played::record("FIFinderSync dealloc");
  [super dealloc];
}

- (void)beginRequestWithExtensionContext:(NSExtensionContext*)context {
  (void)context;
}

@end

@implementation FIFinderSyncController

+ (instancetype)defaultController {
  static FIFinderSyncController* const controller = [[FIFinderSyncController alloc] init];
  return controller;
}

- (NSSet<NSURL*>*)directoryURLs {
  std::lock_guard lock(played::state().mutex);
  return [[played::state().directory_urls retain] autorelease];
}

- (void)setDirectoryURLs:(NSSet<NSURL*>*)urls {
  NSSet<NSURL*>* kept = urls != nil ? [urls copy] : [[NSSet alloc] init];  // null_resettable
  NSMutableArray<NSString*>* paths = [NSMutableArray array];
  for (NSURL* url in kept) [paths addObject:[url path]];
  [paths sortUsingSelector:@selector(compare:)];
  {
    std::lock_guard lock(played::state().mutex);
    [played::state().directory_urls release];
    played::state().directory_urls = kept;
  }
  played::record("setDirectoryURLs " + played::text([paths componentsJoinedByString:@","]));
}

- (void)setBadgeImage:(NSImage*)image label:(NSString*)label forBadgeIdentifier:(NSString*)badgeID {
  played::record("setBadgeImage " + played::text(badgeID) + " " + played::text([image description]) + " \"" +
                 played::text(label) + "\"");
}

- (void)setBadgeIdentifier:(NSString*)badgeID forURL:(NSURL*)url {
  played::record("setBadgeIdentifier " + played::text(badgeID) + " " + played::text([url path]) +
                 (played::on_main_queue ? " on the main queue" : " off the main queue"));
}

- (NSURL*)targetedURL {
  return nil;
}

- (NSArray<NSURL*>*)selectedItemURLs {
  std::lock_guard lock(played::state().mutex);
  return [[played::state().selection retain] autorelease];
}

+ (BOOL)isExtensionEnabled {
  return YES;
}

+ (void)showExtensionManagementInterface {
}

@end

// --- Symbol images: an image that remembers its symbol and configuration ---

@interface TWPlayedSymbolImage : NSImage {
  NSString* _symbol;
  NSString* _configuration;
}
- (instancetype)initWithSymbol:(NSString*)symbol configuration:(NSString*)configuration;
@property(readonly) NSString* symbol;
@end

@implementation TWPlayedSymbolImage

- (instancetype)initWithSymbol:(NSString*)symbol configuration:(NSString*)configuration {
  if ((self = [super initWithSize:NSMakeSize(24, 24)]) == nil) return nil;
  _symbol = [symbol copy];
  _configuration = [configuration copy];
  return self;
}

- (void)dealloc {
  [_symbol release];
  [_configuration release];
  [super dealloc];
}

- (NSString*)symbol {
  return _symbol;
}

- (NSString*)description {
  return _configuration != nil ? [NSString stringWithFormat:@"%@ %@", _symbol, _configuration] : _symbol;
}

@end

@interface TWPlayedSymbolConfiguration : NSImageSymbolConfiguration {
  NSArray<NSColor*>* _palette;
  CGFloat _pointSize;
  NSFontWeight _weight;
}
- (instancetype)initWithPalette:(NSArray<NSColor*>*)palette pointSize:(CGFloat)pointSize weight:(NSFontWeight)weight;
@end

@implementation TWPlayedSymbolConfiguration

- (instancetype)initWithPalette:(NSArray<NSColor*>*)palette pointSize:(CGFloat)pointSize weight:(NSFontWeight)weight {
  if ((self = [super init]) == nil) return nil;
  _palette = [palette copy];
  _pointSize = pointSize;
  _weight = weight;
  return self;
}

- (void)dealloc {
  [_palette release];
  [super dealloc];
}

- (NSImageSymbolConfiguration*)configurationByApplyingConfiguration:(NSImageSymbolConfiguration*)other {
  auto* applied = static_cast<TWPlayedSymbolConfiguration*>(other);
  return [[[TWPlayedSymbolConfiguration alloc]
      initWithPalette:(applied->_palette != nil ? applied->_palette : _palette)
            pointSize:(applied->_pointSize != 0 ? applied->_pointSize : _pointSize)
               weight:(applied->_pointSize != 0 ? applied->_weight : _weight)] autorelease];
}

// "whiteColor,systemOrangeColor 24 regular"
- (NSString*)description {
  std::string colours;
  for (NSColor* colour in _palette) colours += (colours.empty() ? "" : ",") + played::colour_name(colour);
  const std::string weight = _weight == NSFontWeightRegular ? "regular" : std::to_string(_weight);
  return [NSString stringWithFormat:@"%s %g %s", colours.c_str(), static_cast<double>(_pointSize), weight.c_str()];
}

@end

@implementation NSImageSymbolConfiguration

+ (instancetype)configurationWithPointSize:(CGFloat)pointSize weight:(NSFontWeight)weight {
  return [[[TWPlayedSymbolConfiguration alloc] initWithPalette:nil pointSize:pointSize weight:weight] autorelease];
}

+ (instancetype)configurationWithPaletteColors:(NSArray<NSColor*>*)paletteColors {
  return [[[TWPlayedSymbolConfiguration alloc] initWithPalette:paletteColors pointSize:0
                                                        weight:NSFontWeightRegular] autorelease];
}

- (NSImageSymbolConfiguration*)configurationByApplyingConfiguration:(NSImageSymbolConfiguration*)configuration {
  return configuration;
}

- (id)copyWithZone:(NSZone*)zone {
  (void)zone;
  return [self retain];
}

+ (BOOL)supportsSecureCoding {
  return YES;
}

- (void)encodeWithCoder:(NSCoder*)coder {
  (void)coder;
}

- (instancetype)initWithCoder:(NSCoder*)coder {
  (void)coder;
  return [self init];
}

@end

NSImageName const NSImageNameApplicationIcon = @"NSApplicationIcon";

@implementation NSImage (TWSymbolImages)

+ (NSImage*)imageWithSystemSymbolName:(NSString*)name accessibilityDescription:(NSString*)description {
  (void)description;
  return [[[TWPlayedSymbolImage alloc] initWithSymbol:name configuration:nil] autorelease];
}

- (NSImage*)imageWithSymbolConfiguration:(NSImageSymbolConfiguration*)configuration {
  if (![self isKindOfClass:[TWPlayedSymbolImage class]]) return nil;
  return [[[TWPlayedSymbolImage alloc] initWithSymbol:[(TWPlayedSymbolImage*)self symbol]
                                        configuration:[configuration description]] autorelease];
}

@end

// GNUstep has no application icon without a running application; the played system has.
@interface NSImage (TWPlayedNamedImages)
@end

@implementation NSImage (TWPlayedNamedImages)

+ (void)load {
  played::stand_in_class_method(self, @selector(imageNamed:), @selector(twPlayedImageNamed:));
}

+ (NSImage*)twPlayedImageNamed:(NSString*)name {
  if ([name isEqual:NSImageNameApplicationIcon]) {
    return [[[TWPlayedSymbolImage alloc] initWithSymbol:@"application icon" configuration:nil] autorelease];
  }
  return [self twPlayedImageNamed:name];  // the original, exchanged
}

@end

// --- NSURL ---

@implementation NSURL (TWAppleAdditions)

- (BOOL)hasDirectoryPath {
  return [[self absoluteString] hasSuffix:@"/"];
}

@end

// GNUstep refuses an URL with an authority and a query but no path
// ("scheme://host?query"), which RFC 3986 and Apple's NSURL accept. The played
// system parses it with an empty path made "/", and shows the text as given.
@interface TWPlayedQueryURL : NSURL {
  NSString* _text;
}
- (instancetype)initWithText:(NSString*)text parsed:(NSString*)parsed;
@end

@implementation TWPlayedQueryURL

- (instancetype)initWithText:(NSString*)text parsed:(NSString*)parsed {
  if ((self = [super initWithString:parsed]) == nil) return nil;
  _text = [text copy];
  return self;
}

- (void)dealloc {
  [_text release];
  [super dealloc];
}

- (NSString*)absoluteString {
  return _text;
}

@end

@interface NSURL (TWPlayedQueryURLs)
@end

@implementation NSURL (TWPlayedQueryURLs)

+ (void)load {
  played::stand_in_class_method(self, @selector(URLWithString:), @selector(twPlayedURLWithString:));
}

+ (instancetype)twPlayedURLWithString:(NSString*)text {
  NSURL* url = [self twPlayedURLWithString:text];  // the original, exchanged
  if (url != nil || text == nil) return url;
  const NSRange authority = [text rangeOfString:@"://"];
  if (authority.location == NSNotFound) return nil;
  const NSUInteger host_start = authority.location + authority.length;
  const NSRange rest = [text rangeOfCharacterFromSet:[NSCharacterSet characterSetWithCharactersInString:@"/?#"]
                                             options:0
                                               range:NSMakeRange(host_start, [text length] - host_start)];
  if (rest.location == NSNotFound || [text characterAtIndex:rest.location] != '?') return nil;
  NSString* parsed = [NSString
      stringWithFormat:@"%@/%@", [text substringToIndex:rest.location], [text substringFromIndex:rest.location]];
  return [[[TWPlayedQueryURL alloc] initWithText:text parsed:parsed] autorelease];
}

@end

// --- NSWorkspace: opening is written down ---

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wobjc-protocol-method-implementation"
@implementation NSWorkspace (TWPlayedOpening)

- (BOOL)openURL:(NSURL*)url {
  played::record("openURL " + played::text([url absoluteString]));
  return YES;
}

@end
#pragma clang diagnostic pop

// --- NSMenu without a display: GNUstep's own builds a window for every menu ---

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wobjc-missing-super-calls"
#pragma clang diagnostic ignored "-Wobjc-protocol-method-implementation"
@implementation NSMenu (TWPlayedHeadless)

- (instancetype)initWithTitle:(NSString*)title {
  if ((self = [super init]) == nil) return nil;  // NSObject's: NSMenu's own init comes back here
  _title = [title copy];
  _items = [[NSMutableArray alloc] init];
  return self;
}

- (void)addItem:(NSMenuItem*)item {
  [_items addObject:item];
}

- (void)dealloc {
  [_title release];
  [_items release];
  NSDeallocateObject(self);
}

@end
#pragma clang diagnostic pop
