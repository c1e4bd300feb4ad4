#include "VarnockCore/ProxyConfiguration.hpp"
