# The server, its routes and guards: replies compared byte for byte, the offer
# and WHEP routes against the real engine, the player page's routes.
vorna_gtest(vorna_http_tests PREFIX "mp3_http." LABELS mp3_http SOURCES
    http/HttpServerTests.cpp
    http/OfferRouteTests.cpp
    http/IdleCrowdTests.cpp
    http/NotesRouteTests.cpp)
# The pieces of the server on their own, no port opened.
vorna_gtest(vorna_http_unit_tests PREFIX "http." LABELS http NO_PORT SOURCES
    http/KeyGuardTests.cpp
    http/OriginGuardTests.cpp
    http/SocketIoTests.cpp)
vorna_gtest(vorna_whep_tests PREFIX "whep." LABELS whep SOURCES http/WhepEndpointTests.cpp)
vorna_gtest(vorna_listen_route_tests PREFIX "listen." LABELS listen NO_DISPLAY SOURCES http/ListenRoutesTests.cpp)
