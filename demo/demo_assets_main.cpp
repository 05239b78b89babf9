// demo_assets OUTDIR [--short] [--width W --height H]: writes the demo's engines, scene
// video, door mask, configuration and CAN script into OUTDIR.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "demo_assets.hpp"

int main(int argc, char** argv) {
    try {
        const demo::AssetOptions options = demo::parseAssetArguments(std::vector<std::string>(argv + 1, argv + argc));
        demo::writeAssets(options);
        const demo::Scene scene(options.scene);
        std::cout << "Demo assets written to " << options.directory.string() << "\n"
                  << "Scene: " << scene.frameCount() << " frames at " << demo::Scene::kFps << " fps, "
                  << scene.size().width << "x" << scene.size().height << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
