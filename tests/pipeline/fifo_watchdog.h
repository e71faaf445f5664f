// Runs a call that must not wait for a writer on a FIFO, on a thread of its
// own: a call still waiting after a minute is released by opening the FIFO
// for writing, so that a failing test ends instead of hanging.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <fcntl.h>
#include <unistd.h>

// True when call returned while the FIFO at fifo had no writer.
inline bool returnsWithoutAWriter(const std::string& fifo, const std::function<void()>& call) {
    std::future<void> done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    done.wait();
    if (writer >= 0) close(writer);
    return false;
}
