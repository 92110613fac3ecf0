#include <gtest/gtest.h>

#include "ui/Ui.h"

int main(int argc, char** argv) {
    ui::Application::Get().Initialize();
    ui::Application::Get().SetTitle("vantroPatch");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
