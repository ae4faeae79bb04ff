// The close path of a window with a web view: the page's leave guard is asked before the window
// goes. Needs an X display (run under xvfb-run).
#include "desktop/close_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora::desktop {
namespace {

constexpr const char* kGuardedPage =
    "<html><body style='margin:0;height:100vh'>guarded<script>"
    "let asked = 0;"
    // Runs once the page has had the user's answer and sent it back.
    "addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = '';"
    "  setTimeout(() => { document.title = 'asked ' + ++asked; }); });"
    "</script></body></html>";
constexpr const char* kSlowGuardedPage =
    "<html><body>slow<script>let asked = 0;"
    "addEventListener('beforeunload', e => { const until = Date.now() + 400;"
    "  while (Date.now() < until) {}"
    "  e.preventDefault(); setTimeout(() => { document.title = 'asked ' + ++asked; }); });"
    "</script></body></html>";
constexpr const char* kPlainPage = "<html><body style='margin:0;height:100vh'>plain</body></html>";

class CloseGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

  void TearDown() override {
    if (!destroyed_)
      gtk_widget_destroy(GTK_WIDGET(window_));
  }

  void open(const char* html) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window_, 400, 300);
    gtk_window_move(window_, 0, 0);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<CloseGuardTest*>(self)->destroyed_ = true;
                     }),
                     this);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED)
                         static_cast<CloseGuardTest*>(self)->loaded_ = true;
                     }),
                     this);
    // The user's answer to the leave prompt.
    guard_window_close(
        window_, view_, [this] { ++requests_; },
        [this](GtkWindow*, const std::string&, std::function<void(bool)> answer) {
          ++prompts_;
          if (held_answer_)
            answer_ = std::move(answer);
          else
            answer(leave_);
        });
    webkit_web_view_load_html(view_, html, "https://velkora.invalid/");
    gtk_widget_show_all(GTK_WIDGET(window_));
    ASSERT_TRUE(spin_until([this] { return loaded_; }));
  }

  bool title_is(std::string_view expected) const {
    const char* title = webkit_web_view_get_title(view_);
    return title != nullptr && std::string_view(title) == expected;
  }

  // The limit only ends a hang: a web process on a loaded machine can take tens of seconds.
  static bool spin_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
    }
    return true;
  }

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  bool destroyed_ = false;
  bool leave_ = false;
  int prompts_ = 0;
  bool held_answer_ = false;  // the user has not answered yet
  std::function<void(bool)> answer_;
  int requests_ = 0;
};

TEST_F(CloseGuardTest, APageWithoutAGuardClosesAtOnce) {
  open(kPlainPage);
  gtk_window_close(window_);
  EXPECT_TRUE(spin_until([this] { return destroyed_; }));
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(prompts_, 0);
}

TEST_F(CloseGuardTest, TheUserCanStayOrLeave) {
  open(kGuardedPage);
  // The close button goes the same way as gtk_window_close: through delete-event.
  gtk_window_close(window_);
  ASSERT_TRUE(spin_until([this] { return prompts_ == 1; }));
  ASSERT_TRUE(spin_until([this] { return title_is("asked 1"); }));
  EXPECT_FALSE(destroyed_);
  EXPECT_EQ(requests_, 1);

  leave_ = true;
  gtk_window_close(window_);
  EXPECT_TRUE(spin_until([this] { return destroyed_; }));
  EXPECT_EQ(prompts_, 2);
  EXPECT_EQ(requests_, 2);
}

// A guard that takes its time to decide still gets the user asked: the web view's own close path
// gives the page only a moment before it closes the window unasked.
TEST_F(CloseGuardTest, ASlowGuardStillHasTheUserAsked) {
  open(kSlowGuardedPage);
  gtk_window_close(window_);
  ASSERT_TRUE(spin_until([this] { return prompts_ == 1; }));
  ASSERT_TRUE(spin_until([this] { return title_is("asked 1"); }));
  EXPECT_FALSE(destroyed_);

  leave_ = true;
  gtk_window_close(window_);
  EXPECT_TRUE(spin_until([this] { return destroyed_; }));
  EXPECT_EQ(prompts_, 2);
}

TEST_F(CloseGuardTest, RequestsWhileTheUserDecidesAskOnce) {
  open(kGuardedPage);
  held_answer_ = true;
  gtk_window_close(window_);
  ASSERT_TRUE(spin_until([this] { return prompts_ == 1; }));
  gtk_window_close(window_);
  gtk_window_close(window_);
  ASSERT_TRUE(spin_until([this] { return requests_ == 3; }));
  EXPECT_EQ(prompts_, 1);
  std::exchange(answer_, nullptr)(true);
  EXPECT_TRUE(spin_until([this] { return destroyed_; }));
}

TEST(LeaveDialog, AnswersOnceHoweverItGoes) {
  struct Case {
    const char* name;
    std::optional<GtkResponseType> response;  // none: the parent window goes first
    bool leave;
  };
  for (const Case& c :
       {Case{"leave", GTK_RESPONSE_ACCEPT, true}, Case{"stay", GTK_RESPONSE_CANCEL, false},
        Case{"escape", GTK_RESPONSE_DELETE_EVENT, false},
        Case{"parent closed", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::vector<bool> answers;
    ask_leave_in_dialog(GTK_WINDOW(parent), "Leave?",
                        [&answers](bool leave) { answers.push_back(leave); });
    GtkWindow* dialog = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next)
      if (GTK_IS_MESSAGE_DIALOG(it->data))
        dialog = GTK_WINDOW(it->data);
    g_list_free(toplevels);
    ASSERT_NE(dialog, nullptr);
    if (c.response)
      gtk_dialog_response(GTK_DIALOG(dialog), *c.response);
    gtk_widget_destroy(parent);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(answers, std::vector<bool>{c.leave});
  }
}

}  // namespace
}  // namespace velkora::desktop
