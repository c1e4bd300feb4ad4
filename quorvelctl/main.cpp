#include <cstdio>

int main(int, char**) {
    std::puts("{\"ok\":false,\"error\":{\"code\":\"usage\",\"message\":\"quorvelctl: no command yet\",\"details\":{}}}");
    return 2;
}
