// The version the banner shows, alone in its file: builds of several versions in one build
// directory compile only this file again.
extern const char* const brimvale_demo_game_version;
const char* const brimvale_demo_game_version = BRIMVALE_DEMO_GAME_VERSION;
