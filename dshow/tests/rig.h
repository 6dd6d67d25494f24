// A source and a sink in a small graph, stopped and taken apart at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "dshow/tests/testsink.h"
#include "dshow/tests/testsource.h"

namespace vxqt::dshowtest {

using vxqt::testsource::CTestSource;
using vxqt::testsource::TestSourceConfig;

// Runs f on another thread; true when it finished within the bound (a hang
// fails the test instead of the whole run).
template <typename F>
bool FinishesWithin(F&& f, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto done = std::async(std::launch::async, std::forward<F>(f));
  if (done.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << bound.count() << " ms";
    // The thread still runs: leaking it beats joining it forever.
    new std::future<void>(std::move(done));
    return false;
  }
  done.get();
  return true;
}

struct Rig {
  explicit Rig(const TestSourceConfig& config = {}) {
    HRESULT hr = S_OK;
    source = new CTestSource(nullptr, &hr, config);
    EXPECT_EQ(hr, S_OK);
    source->NonDelegatingAddRef();
    sink = new CTestSink(&hr);
    EXPECT_EQ(hr, S_OK);
    sink->NonDelegatingAddRef();
    graph.AddFilter(source, u"source");
    graph.AddFilter(sink, u"sink");
  }
  ~Rig() {
    Stop();
    source->Stream()->Disconnect();
    sink->Pin()->Disconnect();
    graph.RemoveFilter(source);
    graph.RemoveFilter(sink);
    source->NonDelegatingRelease();
    sink->NonDelegatingRelease();
  }
  HRESULT Connect() { return source->Stream()->Connect(sink->Pin(), nullptr); }
  // Downstream first, as a graph changes state.
  HRESULT Pause() {
    EXPECT_EQ(sink->Pause(), S_OK);
    return source->Pause();
  }
  HRESULT Run() {
    EXPECT_EQ(sink->Run(0), S_OK);
    return source->Run(0);
  }
  HRESULT Stop() {
    sink->Stop();
    return source->Stop();
  }
  CTestInputPin* In() { return sink->Pin(); }
  vxqt::testsource::CTestSourceStream* Out() { return source->Stream(); }

  CTestGraph graph;
  CTestSource* source = nullptr;
  CTestSink* sink = nullptr;
};

}  // namespace vxqt::dshowtest
