/*
 * Classifies nft's standard error by searching for one fixed phrase anywhere in the text.
 */
#include "ops/firewall/nft_answers.hpp"

namespace qorin::ops::firewall {

bool names_missing_object(std::string_view nft_stderr) {
  return nft_stderr.find("No such file or directory") != std::string_view::npos;
}

}  // namespace qorin::ops::firewall
