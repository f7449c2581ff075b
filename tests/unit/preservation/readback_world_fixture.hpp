// The readback channel's world with its members open to the table cases of the preservation
// tests, which set the world up from outside the fixture.
#pragma once

#include "readback/readback_channel_fixture.hpp"

namespace harbex::testing {

class OpenReadbackChannelTest : public ReadbackChannelTest {
 public:
  using ReadbackChannelTest::activate;
  using ReadbackChannelTest::activateAndBind;
  using ReadbackChannelTest::createRuntimeSocket;
  using ReadbackChannelTest::dir_;
  using ReadbackChannelTest::journal;
  using ReadbackChannelTest::ops;
  using ReadbackChannelTest::plan;
  using ReadbackChannelTest::restartByOperator;
  using ReadbackChannelTest::runtime_uid_;
  using ReadbackChannelTest::systemd_;
  using ReadbackChannelTest::unit_text_;
  using ReadbackChannelTest::unitPath;
  using ReadbackChannelTest::unitSHA;
  using ReadbackChannelTest::writeOwned;
};

}  // namespace harbex::testing
