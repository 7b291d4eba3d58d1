#include "update/net/user_agent.h"

#include <gtest/gtest.h>

#include <string>

namespace korvix {
namespace {

TEST(UserAgent, NamesTheVersionsAndTheMachine) {
  EXPECT_EQ(user_agent_for("1.1.0", "4.7", "x86_64"), "korvix_updater/1.1.0 Korvix/4.7 (Linux x86_64)");
  EXPECT_EQ(user_agent_for("1.1.0", "4.8-rc1+git", "aarch64"), "korvix_updater/1.1.0 Korvix/4.8-rc1+git (Linux aarch64)");
  // A candidate build's qualifying run says so, inside the parenthesis.
  EXPECT_EQ(user_agent_for("2.0.0", "4.7", "x86_64", true), "korvix_updater/2.0.0 Korvix/4.7 (Linux x86_64; qualifying)");
}

TEST(UserAgent, NothingInAVersionCanForgeALogLine) {
  // Blanks, parentheses, quotes, backslashes, control characters and anything past ASCII: one '_'
  // per character, or per byte that is not UTF-8.
  EXPECT_EQ(agent_token("4.7 (beta)"), "4.7__beta_");
  EXPECT_EQ(agent_token("4.7\"\\\r\n\t\x7f"), "4.7______");
  EXPECT_EQ(agent_token("4.7\u00e9\u4e2d"), "4.7__");
  EXPECT_EQ(agent_token("4.7\xff\xfe"), "4.7__");
  EXPECT_EQ(agent_token(std::string(1000, '9')), std::string(MAX_AGENT_TOKEN, '9'));
  EXPECT_EQ(agent_token(""), "unknown");
  // Only an HTTP token's characters stay: no "/" to name a second product, no ":" of a header.
  EXPECT_EQ(agent_token("4.7 Korvix/9.9 evil\r\nX-Injected: 1\r\n"), "4.7_Korvix_9.9_evil__X-Injected__1__");
  EXPECT_EQ(agent_token("a,b;c=d/e:f<g>h?i@j[k]l{m}n"), "a_b_c_d_e_f_g_h_i_j_k_l_m_n");
  EXPECT_EQ(agent_token("!#$%&'*+-.^_`|~09AZaz"), "!#$%&'*+-.^_`|~09AZaz");
  EXPECT_EQ(agent_token("4.7\u0121\u012f"), "4.7__");  // not '!' and '/' for their low bytes
  EXPECT_EQ(user_agent_for("1.1.0", "", "x86_64"), "korvix_updater/1.1.0 Korvix/unknown (Linux x86_64)");
  EXPECT_EQ(user_agent_for("1.1.0 x", "4.7", "x86 64)\n"), "korvix_updater/1.1.0_x Korvix/4.7 (Linux x86_64__)");
  EXPECT_EQ(user_agent_for("1", "4", std::string(100, 'm')), "korvix_updater/1 Korvix/4 (Linux " + std::string(MAX_AGENT_MACHINE, 'm') + ")");
}

}  // namespace
}  // namespace korvix
