// The real window with the real page and command layer, driven through JavaScript under a
// virtual display.
#include "shell/shell.hpp"
#include "test_support.hpp"
#include "window_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;
using testing::view_of;
using testing::window_of;

using testing::pump_until;

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = testing::open_window(dir_.store());
    ASSERT_TRUE(opened) << opened.error();
    shell_ = std::move(*opened);
  }

  std::expected<Json, std::string> js(const std::string& body) {
    return testing::run_script(view_of(*shell_), body);
  }

  // The value the page's call rejects with, or the answer marked as resolved.
  Json invoke(const std::string& call) {
    auto result = js("try { return {resolved: await window.__velmora.invoke(" + call +
                     ")}; } catch (error) { return {rejected: error}; }");
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }

  testing::TempDir dir_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(Window, SettingsRoundTripThroughTheBridge) {
  EXPECT_EQ(invoke("'settings'"),
            (Json{{"resolved", Json::parse(compact(to_json(default_settings())))}}));
  EXPECT_EQ(invoke("'save_settings', {settings: {profiles: [{id: 'a', name: 'A', web_url: 'w', "
                   "address: 'h:1', own_exe: '', log: true, connect: false}], selected: 'a'}}"),
            (Json{{"resolved", nullptr}}));
  EXPECT_EQ(load_settings(dir_.store()).profiles.at(0).name, "A");
  EXPECT_EQ(invoke("'settings'")["resolved"]["profiles"][0]["connect"], false);
}

TEST_F(Window, RejectionsReachThePageAsTheExactValues) {
  EXPECT_EQ(invoke("'nosuch', {}"), (Json{{"rejected", "Command nosuch not found"}}));
  EXPECT_EQ(invoke("'sign_out'"),
            (Json{{"rejected",
                   "invalid args `webUrl` for command `sign_out`: command sign_out missing "
                   "required key webUrl"}}));
  EXPECT_EQ(invoke("'sign_out', {webUrl: 5}"),
            (Json{{"rejected",
                   "invalid args `webUrl` for command `sign_out`: invalid type: integer `5`, "
                   "expected a string"}}));
}

TEST_F(Window, AnEventFromAWorkerThreadReachesTheListener) {
  ASSERT_TRUE(js("window.__velmora.listen('update', (e) => { window.heard = e; }); return null;"));
  std::thread([events = shell_->events()] {
    events->emit("update", {{"stage", "checking"}, {"file", ""}, {"done", 0}, {"total", 0}});
  }).join();
  Json heard;
  ASSERT_TRUE(pump_until([&] {
    heard = js("return window.heard ?? null;").value_or(Json());
    return !heard.is_null();
  }));
  EXPECT_EQ(heard["payload"],
            (Json{{"stage", "checking"}, {"file", ""}, {"done", 0}, {"total", 0}}));
}

// A worker that emits faster than the page takes events waits for it: while the window's loop
// stands still only a bounded number are under way, and once it turns every one arrives, in order.
TEST_F(Window, AFloodOfEventsWaitsForThePageAndArrivesWholeAndInOrder) {
  ASSERT_TRUE(
      js("window.heard = []; window.__velmora.listen('update', (e) => { "
         "window.heard.push(e.payload.done); }); return null;"));
  constexpr int kEvents = 200;
  std::atomic<int> emitted = 0;
  std::jthread worker([&, events = shell_->events()] {
    for (int i = 0; i < kEvents; ++i, ++emitted)
      events->emit("update", {{"stage", "downloading"}, {"file", "a"}, {"done", i}, {"total", 0}});
  });
  // The loop does not turn here, so nothing the worker sends can reach the page yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(emitted.load(), kEvents / 4);

  Json heard;
  ASSERT_TRUE(pump_until([&] {
    heard = js("return window.heard;").value_or(Json());
    return heard.size() == kEvents;
  }));
  std::vector<int> expected(kEvents);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(heard.get<std::vector<int>>(), expected);
}

// A page that takes no events never holds a download up for long: once one event has waited in
// vain the rest are held at once, the latest replacing the one before, and delivery starts again,
// with the latest held, as soon as the page takes one.
TEST_F(Window, APageThatStopsTakingEventsCostsTheSenderOneWaitOnly) {
  ASSERT_TRUE(
      js("window.heard = []; window.__velmora.listen('update', (e) => { "
         "window.heard.push(e.payload.done); }); return null;"));
  const auto emit = [events = shell_->events()](int done) {
    events->emit("update", {{"stage", "downloading"}, {"file", "a"}, {"done", done}, {"total", 0}});
  };
  // The loop stands still: a few events get under way, one waits, the rest are held in its place.
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 40; ++i) emit(i);
  });
  // Waiting for each of the 24 held events in turn would take the sender far longer.
  ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);

  Json heard;
  ASSERT_TRUE(pump_until([&] {
    heard = js("return window.heard;").value_or(Json());
    return heard.size() >= 16;
  }));
  std::thread(emit, 40).join();
  ASSERT_TRUE(pump_until([&] {
    heard = js("return window.heard;").value_or(Json());
    return !heard.empty() && heard.back() == 40;
  }));
  std::vector<int> expected(16);
  std::iota(expected.begin(), expected.end(), 0);
  expected.push_back(39);
  expected.push_back(40);
  EXPECT_EQ(heard.get<std::vector<int>>(), expected);
}

// However long the page stood still, it ends on the last step of each start: "ready" is never
// lost to the steps before it, nor one start's last step to another start's.
TEST_F(Window, APageThatStoodStillStillGetsTheLastStepOfEachStart) {
  ASSERT_TRUE(
      js("window.heard = []; window.__velmora.listen('update', (e) => { "
         "window.heard.push(e.payload.profileId + ' ' + e.payload.stage + ' ' + e.payload.done); "
         "}); return null;"));
  const auto emit = [events = shell_->events()](const char* profile, const char* stage, int done) {
    events->emit(
        "update",
        {{"stage", stage}, {"file", ""}, {"done", done}, {"total", 100}, {"profileId", profile}});
  };
  // The loop stands still while both starts send everything they have.
  std::async(std::launch::async, [&] {
    for (int i = 0; i < 30; ++i) emit("a", "downloading", i);
    for (int i = 0; i < 10; ++i) emit("b", "downloading", i);
    emit("a", "ready", 100);
    emit("b", "downloading", 99);
  }).get();

  Json heard;
  ASSERT_TRUE(pump_until([&] {
    heard = js("return window.heard;").value_or(Json());
    return heard.size() >= 16;
  }));
  // Sent once the page takes events again, it comes after whatever was held before it.
  std::thread(emit, "c", "checking", 0).join();
  ASSERT_TRUE(pump_until([&] {
    heard = js("return window.heard;").value_or(Json());
    return !heard.empty() && heard.back() == "c checking 0";
  }));
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) expected.push_back("a downloading " + std::to_string(i));
  expected.push_back("a ready 100");
  expected.push_back("b downloading 99");
  expected.push_back("c checking 0");
  EXPECT_EQ(heard.get<std::vector<std::string>>(), expected);
}

TEST_F(Window, OpensAtItsSizeAndRefusesToShrinkBelowTheMinimum) {
  int width = 0;
  int height = 0;
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(window_of(*shell_), &width, &height);
    return gtk_widget_get_mapped(GTK_WIDGET(window_of(*shell_))) && width == 980;
  }));
  EXPECT_EQ(height, 640);
  EXPECT_STREQ(gtk_window_get_title(window_of(*shell_)), "Velmora");

  gtk_window_resize(window_of(*shell_), 400, 300);
  pump_until([] { return false; }, 300ms);
  gtk_window_get_size(window_of(*shell_), &width, &height);
  EXPECT_GE(width, 820);
  EXPECT_GE(height, 560);
}

// A key pressed and let go as the display hands them over: to the window, which gives them to the
// view inside.
void press(GtkWindow* window, guint keyval, guint modifiers) {
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.keyval = keyval;
    event->key.state = modifiers;
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(
        event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// A player without a mouse, with real keys: Tab goes through every control of the page, and
// Enter and Space act on the one focused; the focus never falls to the page's body.
TEST_F(Window, TheKeysAloneReachEveryControlAndTheFocusNeverFallsToTheBody) {
  GtkWindow* window = window_of(*shell_);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  ASSERT_TRUE(
      js("while (document.querySelector('#account form') === null)"
         "  await new Promise((resolve) => setTimeout(resolve, 20));"
         "return null;"));
  gtk_widget_grab_focus(GTK_WIDGET(view_of(*shell_)));
  const std::string focused =
      "const element = document.activeElement;"
      "return element === null || element === document.body ? 'body' :"
      "  element.id || element.name || element.textContent.trim();";
  const auto key = [&](guint keyval, guint modifiers = 0) {
    press(window, keyval, modifiers);
    pump_until([] { return false; }, 50ms);
    return js(focused).value_or(Json("no answer")).get<std::string>();
  };
  const auto controls =
      js("return [...document.querySelectorAll('button, input')]"
         "  .filter((c) => !c.disabled && c.getClientRects().length > 0 && c.tabIndex >= 0)"
         "  .map((c) => c.id || c.name || c.textContent.trim());");
  ASSERT_TRUE(controls) << controls.error();
  std::set<std::string> reached;
  for (std::size_t i = 0; i < controls->size() + 2; ++i) reached.insert(key(GDK_KEY_Tab));
  EXPECT_FALSE(reached.contains("body"));
  for (const Json& control : *controls) EXPECT_TRUE(reached.contains(control)) << control;
  EXPECT_NE(key(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK), "body");

  // To the account card's second tab, and Enter: its first field takes the focus.
  for (int i = 0; i < 60 && js(focused).value_or(Json()) != "account-tab-up"; ++i) key(GDK_KEY_Tab);
  EXPECT_EQ(key(GDK_KEY_Return), "username");
  // To the first check box, and Space ticks it.
  for (int i = 0; i < 60 && js(focused).value_or(Json()) != "log"; ++i) key(GDK_KEY_Tab);
  const std::string ticked = "return document.querySelector('[name=log]').checked;";
  const Json before = js(ticked).value_or(Json());
  EXPECT_EQ(key(GDK_KEY_space), "log");
  EXPECT_NE(js(ticked).value_or(Json()), before);
}

// Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the page as a browser does, and the zoom outlives a load
// of the page. Twice as large in the smallest window, the page still fits its width.
TEST_F(Window, TheZoomKeysScaleThePageWhichStillFitsTheSmallestWindowAtTwice) {
  GtkWindow* window = window_of(*shell_);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  const struct {
    guint key;
    guint modifiers;
    double zoom;
  } presses[] = {
      {GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK, 1.1},
      {GDK_KEY_equal, GDK_CONTROL_MASK, 1.25},
      {GDK_KEY_KP_Add, GDK_CONTROL_MASK, 1.5},
      {GDK_KEY_minus, GDK_CONTROL_MASK, 1.25},
      {GDK_KEY_0, GDK_CONTROL_MASK, 1.0},
      {GDK_KEY_KP_Subtract, GDK_CONTROL_MASK, 0.9},
      {GDK_KEY_plus, GDK_SHIFT_MASK, 0.9},  // no Ctrl: the page's own key
      {GDK_KEY_minus, GDK_CONTROL_MASK | GDK_MOD1_MASK, 0.9},
      {GDK_KEY_KP_0, GDK_CONTROL_MASK, 1.0},
  };
  for (const auto& p : presses) {
    press(window, p.key, p.modifiers);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view_of(*shell_)), p.zoom)
        << gdk_keyval_name(p.key) << " with modifiers " << p.modifiers;
  }
  for (int i = 0; i < 20; ++i) press(window, GDK_KEY_minus, GDK_CONTROL_MASK);
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view_of(*shell_)), 0.5);
  press(window, GDK_KEY_0, GDK_CONTROL_MASK);

  gtk_window_resize(window, 820, 560);
  ASSERT_TRUE(
      pump_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(window)) == 820; }));
  for (int i = 0; i < 10 && webkit_web_view_get_zoom_level(view_of(*shell_)) < 2.0; ++i)
    press(window, GDK_KEY_plus, GDK_CONTROL_MASK);
  webkit_web_view_reload(view_of(*shell_));
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view_of(*shell_)); }));
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view_of(*shell_)), 2.0);
  const auto fit = js(R"js(
    while (document.querySelector('#account form, #account .who, #account .error') === null)
      await new Promise((resolve) => setTimeout(resolve, 20));
    const sideways = (element) => element.scrollWidth > element.clientWidth;
    return {width: innerWidth, sideways: [document.documentElement, document.querySelector('main')]
                                             .some(sideways)};
  )js");
  ASSERT_TRUE(fit) << fit.error();
  EXPECT_EQ((*fit)["width"], 410);
  EXPECT_EQ((*fit)["sideways"], false);
  // For people to look at.
  if (const testing::Picture picture = testing::snapshot(view_of(*shell_))) {
    const auto kept = testing::keep_as_png(picture.get(), VELMORA_ARTIFACTS "/window-zoomed.png");
    EXPECT_TRUE(kept) << kept.error();
  }
}

TEST_F(Window, OffersTheDesktopEverySizeOfTheIconAndNamesItsRole) {
  std::vector<int> sizes;
  GList* icons = gtk_window_get_icon_list(window_of(*shell_));
  for (GList* item = icons; item; item = item->next) {
    auto* icon = static_cast<GdkPixbuf*>(item->data);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
    sizes.push_back(gdk_pixbuf_get_width(icon));
  }
  g_list_free(icons);
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
  EXPECT_STREQ(gtk_window_get_role(window_of(*shell_)), "main");
}

TEST_F(Window, AnUnknownPathIsAnsweredWithTheDocument) {
  webkit_web_view_load_uri(view_of(*shell_), "velmora://localhost/nosuch.js");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view_of(*shell_)); }));
  EXPECT_EQ(js("return document.title;").value_or(Json()), "Velmora");
  EXPECT_EQ(js("return document.getElementById('play').textContent;").value_or(Json()), "Play");
}

TEST_F(Window, ThePolicyRefusesInlineScriptsAndStyles) {
  auto result = js(R"js(
    const refusals = [];
    document.addEventListener('securitypolicyviolation',
        (e) => refusals.push({directive: e.effectiveDirective, policy: e.originalPolicy}));
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.appendChild(script);
    const style = document.createElement('style');
    style.textContent = 'body { color: rgb(1, 2, 3); }';
    document.head.appendChild(style);
    await new Promise((resolve) => setTimeout(resolve, 100));
    return {ran: window.inlineRan === true, color: getComputedStyle(document.body).color, refusals};
  )js");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["ran"], false);
  EXPECT_NE((*result)["color"], "rgb(1, 2, 3)");
  ASSERT_EQ((*result)["refusals"].size(), 2u) << result->dump();
  for (const Json& refusal : (*result)["refusals"])
    EXPECT_EQ(refusal["policy"], testing::embedded_page()->content_security_policy());
}

TEST_F(Window, NavigationToAnotherOriginAndNewWindowsAreRefused) {
  ASSERT_TRUE(
      js("window.opened = window.open('velmora://localhost/index.html') !== null; "
         "location.href = 'http://127.0.0.1:9/'; return null;"));
  pump_until([] { return false; }, 500ms);
  EXPECT_TRUE(is_page_uri(webkit_web_view_get_uri(view_of(*shell_))))
      << webkit_web_view_get_uri(view_of(*shell_));
  EXPECT_EQ(js("return window.opened;").value_or(Json()), false);
}

// Every frame inside the page sees the message handler, but only the page's own bridge is
// answered: what a frame posts is refused and changes nothing, while the bridge goes on working.
TEST_F(Window, FramesInsideThePageGetNoAnswer) {
  auto result = js(R"js(
    const call = {cmd: 'save_settings', args: {settings: {profiles: [{id: 'x', name: 'X',
        web_url: 'w', address: 'h:1', own_exe: '', log: true, connect: true}], selected: 'x'}}};
    const post = async (target, message) => {
      try {
        return {answered: await target.webkit.messageHandlers.velmora.postMessage(message)};
      } catch (error) {
        return {refused: String(error.message ?? error)};
      }
    };
    const outcomes = {};
    const frames = {blank: {}, data: {src: 'data:text/html,<p>x</p>'}, srcdoc: {srcdoc: '<p>x</p>'}};
    for (const [label, attributes] of Object.entries(frames)) {
      const frame = document.createElement('iframe');
      Object.assign(frame, attributes);
      document.body.appendChild(frame);
      outcomes[label] = await post(frame.contentWindow, call);
      outcomes[label + ' with a guessed key'] =
          await post(frame.contentWindow, {...call, key: 'guess'});
    }
    outcomes['the page without the bridge'] = await post(window, call);
    return outcomes;
  )js");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), 7u) << result->dump();
  for (const auto& [label, outcome] : result->items())
    EXPECT_EQ(outcome, (Json{{"refused", "Refused: not the launcher's page."}})) << label;
  EXPECT_FALSE(std::filesystem::exists(dir_.store().data_dir / "launcher.json"));
  EXPECT_EQ(invoke("'settings'"),
            (Json{{"resolved", Json::parse(compact(to_json(default_settings())))}}));
}

// A frame of another origin is never loaded into the page, even where the content policy does
// not stand in the way (a document the view was handed directly): it never runs to post.
TEST_F(Window, AFrameOfAnotherOriginIsNeverLoaded) {
  testing::Site site;
  site.answer("/frame", 200,
              "<script>window.webkit.messageHandlers.velmora.postMessage({cmd: 'sign_out', "
              "args: {webUrl: 'w'}}).then((a) => parent.postMessage(a, '*'));</script>",
              "text/html");
  const std::string document = "<iframe src='" + site.url() + "/frame'></iframe>";
  webkit_web_view_load_html(view_of(*shell_), document.c_str(), std::string(kPageUri).c_str());
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view_of(*shell_)); }));
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(js("return document.querySelectorAll('iframe').length;").value_or(Json()), 1);
  EXPECT_TRUE(site.received().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.store().data_dir / "sessions.json"));
}

TEST_F(Window, ClosingTheWindowEndsTheEventLoop) {
  g_timeout_add(
      200,
      [](gpointer window) {
        gtk_window_close(GTK_WINDOW(window));
        return G_SOURCE_REMOVE;
      },
      window_of(*shell_));
  shell_->run();
  EXPECT_EQ(window_of(*shell_), nullptr);
}

// What the window shows is the drawn page, at the window's size: the side bar and the main
// column in the colours the page's style gives them. The picture is kept for people to look at.
TEST_F(Window, ShowsThePageDrawnAtTheWindowsSize) {
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_of(*shell_))); }));
  auto colours = js(R"js(
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const rgb = (element) => getComputedStyle(element).backgroundColor.match(/\d+/g).map(Number);
    return {side: rgb(document.querySelector('aside')), main: rgb(document.body),
            sideWidth: document.querySelector('aside').getBoundingClientRect().width};
  )js");
  ASSERT_TRUE(colours) << colours.error();
  pump_until([] { return false; }, 300ms);
  const testing::Picture picture = testing::snapshot(view_of(*shell_));
  ASSERT_TRUE(picture);
  const auto kept = testing::keep_as_png(picture.get(), VELMORA_ARTIFACTS "/window.png");
  EXPECT_TRUE(kept) << kept.error();

  cairo_surface_t* shot = picture.get();
  cairo_surface_flush(shot);
  const int width = cairo_image_surface_get_width(shot);
  const int height = cairo_image_surface_get_height(shot);
  EXPECT_EQ(width, 980);
  EXPECT_EQ(height, 640);
  EXPECT_EQ(width, gtk_widget_get_allocated_width(GTK_WIDGET(view_of(*shell_))));
  EXPECT_EQ(height, gtk_widget_get_allocated_height(GTK_WIDGET(view_of(*shell_))));
  // Pixels of a colour, to the left or the right of the side bar's edge.
  const int edge = (*colours)["sideWidth"].get<int>();
  const auto count = [&](const Json& rgb, bool left) {
    const std::uint32_t wanted = 0xFF000000u | rgb[0].get<std::uint32_t>() << 16 |
                                 rgb[1].get<std::uint32_t>() << 8 | rgb[2].get<std::uint32_t>();
    const unsigned char* data = cairo_image_surface_get_data(shot);
    long found = 0;
    for (int y = 0; y < height; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(shot));
      for (int x = left ? 0 : edge; x < (left ? edge : width); ++x) found += row[x] == wanted;
    }
    return found;
  };
  ASSERT_GT(edge, 0);
  ASSERT_NE((*colours)["side"], (*colours)["main"]);
  // Most of the side bar is bare, and much of the main column lies between the cards.
  const long side_bar = count((*colours)["side"], true);
  EXPECT_GT(side_bar, edge * height / 2) << colours->dump();
  EXPECT_LT(count((*colours)["side"], false), side_bar / 100) << colours->dump();
  EXPECT_GT(count((*colours)["main"], false), (width - edge) * height / 10) << colours->dump();
}

}  // namespace
}  // namespace velmora::shell
