#include <gtest/gtest.h>

#include "bridge/NavigationHandler.h"
#include "platform/WebErrors.h"
#include "tests/support/ShellHarness.h"

using namespace taviro;
using Strings = std::vector<std::string>;

namespace {

// Keeps delayed tasks until the test runs them, so a 15-second delay costs nothing.
struct ManualQueue final : platform::MainQueue, platform::CancellableTask {
    void post(std::function<void()> work) override { work(); }
    std::shared_ptr<platform::CancellableTask> postAfter(double seconds, std::function<void()> work) override {
        delays.push_back(seconds);
        pending = std::move(work);
        return std::shared_ptr<platform::CancellableTask>(this, [](auto*) {});
    }
    std::shared_ptr<platform::CancellableTask> repeatEvery(double, std::function<void()>) override { return nullptr; }
    void cancel() override { pending = nullptr; }
    std::vector<double> delays;
    std::function<void()> pending;
};

// The hooks and the browser, all recorded in `calls`.
struct Handled final : platform::BrowserOpener {
    void open(const std::string& url) override { calls.push_back("browser " + url); }
    Strings calls;
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
    std::shared_ptr<test::RecordingWebView> view = std::make_shared<test::RecordingWebView>();
    NavigationHandler handler{queue, std::shared_ptr<Handled>(this, [](auto*) {}), hooks()};

    Handled() { handler.setWebView(view); }
    NavigationHandler::Hooks hooks() {
        auto text = [this](std::string name) { return [this, name](const std::string& s) { calls.push_back(name + s); }; };
        auto plain = [this](std::string name) { return [this, name] { calls.push_back(name); }; };
        return {[] { return 43117; }, text("save "), text("lost "), plain("reconnect"), plain("update flow"), plain("pack check"),
                text("error "), text(""), [this] { return now; }};
    }
    WebProcessRestartLimit::Clock::time_point now;
};

}  // namespace

// Unreadable addresses have one representative here; the fuzz target feeds the parser the rest.
TEST(NavigationHandler, DecidesWhereEachAddressGoes) {
    enum Outcome { stays, saved, browser, refused };
    const std::string local = "http://127.0.0.1:43117/";
    const std::pair<std::optional<std::string>, Outcome> cases[] = {
        {std::nullopt, stays}, {local + "?input=manual#top", stays}, {"about:blank", stays},
        {"https://127.0.0.1:43117/", stays},  // host and port match; the scheme does not matter
        {"https://localhost:43117/", browser}, {"http://127.0.0.1/", browser},  // no explicit port
        {"http://127.0.0.1:43118/", browser}, {"HTTPS://example.com/", browser}, {"http:///path", browser},  // no host
        {"http://127.0.0.1:43117@evil/", browser},  // the local address as user information
        {local + "jobs/a/b/diagnostics.txt?x=1", saved}, {local + "jobs/diagnostics.txt", saved},  // ends share the slash
        {"https://127.0.0.1:43117/jobs/7/diagnostics.txt", stays},
        {"HTTP://127.0.0.1:43117/jobs/7/diagnostics.txt", stays},  // scheme must be "http" as written
        {local + "job/7/diagnostics.txt", stays}, {"http://127.0.0.1:43118/jobs/7/diagnostics.txt", browser},
        {"https://example.com:99999/", refused},  // what cannot be read neither loads nor opens
        {"mailto:a@example.com", browser}, {"x-custom:open", browser}, {"data:text/plain,x", stays}, {"blob:" + local + "1", stays},
    };
    for (const auto& [address, outcome] : cases) {
        Handled h;
        const std::string url = address.value_or("");
        EXPECT_EQ(h.handler.decidePolicyForNavigation(address), outcome == stays) << url;
        EXPECT_EQ(h.calls, outcome == browser ? Strings{"browser " + url} : outcome == saved ? Strings{"save " + url} : Strings{})
            << url;
    }
}

TEST(NavigationHandler, TheFirstLocalLoadStartsTheUpdateFlowAndLaterThePackCheckUnlessQuitting) {
    for (bool quitting : {false, true}) {
        Handled h;
        for (const char* url : {"about:blank", "http://127.0.0.1:1/", "http://localhost:43117/", "http://127.0.0.1:43117/",
                                "http://127.0.0.1:43117/again"}) {
            h.view->current = url;
            h.handler.didFinishNavigation();
        }
        EXPECT_EQ(h.calls, Strings{"update flow"});
        EXPECT_EQ(h.queue->delays, std::vector<double>{15.0});
        if (quitting) h.handler.cancel();
        if (h.queue->pending) h.queue->pending();
        EXPECT_EQ(h.calls.back(), quitting ? "update flow" : "pack check");
    }
}

// A crashed web process bringing the page back is shown end to end (tests/e2e).
TEST(NavigationHandler, FailuresBringTheConnectionBackUnlessIgnorable) {
    Handled h;
    h.handler.didFailNavigation({platform::kUrlLoadingErrorDomain, platform::kUrlLoadingCancelledCode, "cancelled"});
    h.handler.didFailNavigation({platform::kWebKitErrorDomain, platform::kFrameLoadInterruptedCode, "interrupted"});
    h.handler.didFailNavigation({platform::kUrlLoadingErrorDomain, -1004, "could not connect"});
    h.handler.didFailNavigation({"WebKitNetworkError", 102, "same code, other domain"});
    EXPECT_EQ(h.calls, (Strings{"lost could not connect", "lost same code, other domain"}));
}

// A page that keeps taking its web process down stops at the error page until a person retries;
// terminations older than the window no longer count.
TEST(NavigationHandler, TerminatedWebProcessesBringThePageBackWithinALimit) {
    using enum platform::WebProcessTermination;
    Handled h;
    for (auto [second, reason] : {std::pair{0, crashed}, {30, exceededMemoryLimit}, {59, endedByOwner}, {100, crashed}}) {
        h.now = WebProcessRestartLimit::Clock::time_point(std::chrono::seconds(second));
        h.handler.webProcessTerminated(reason);
    }
    // Its log lines aside: the error page at the third within 60 s, a reconnect once the first two aged out.
    std::erase_if(h.calls, [](const std::string& call) { return call.starts_with("web content"); });
    EXPECT_EQ(h.calls, (Strings{"reconnect", "reconnect", "error 页面在 60 秒内意外退出了 3 次，已停止自动重新加载。", "reconnect"}));
}
