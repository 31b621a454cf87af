// GPIO pins of the board through the kernel's sysfs interface, and the board signals that are
// plain pins (receiver reset, video-path power).
#pragma once

#include <cstdint>

// Pins the device uses.
enum : int32_t {
  GPIO_PIN_STATUS_LED = 3,   // status LED (link and stream state)
  GPIO_PIN_AUDIO_SEL0 = 5,   // audio input selection
  GPIO_PIN_AUDIO_SEL1 = 6,
  GPIO_PIN_ITE_RESET = 12,   // reset line of the HDMI receiver
  GPIO_PIN_GSV_RESET = 13,   // types 0/1: repeater reset; types 2/3: third audio selection line
  GPIO_PIN_AUDIO_MUTE = 62,
  GPIO_PIN_IR_BUSY = 63,
  GPIO_PIN_BOARD_STRAP0 = 65,  // board-type straps
  GPIO_PIN_BOARD_STRAP1 = 66,
  GPIO_PIN_BOARD_STRAP2 = 67,
  GPIO_PIN_RUN_LED = 68,
  GPIO_PIN_FPGA_POWER = 69,  // power of the video path
  GPIO_PIN_KEY_RESET = 79,   // keys are active low
  GPIO_PIN_KEY_UP = 80,
  GPIO_PIN_KEY_DOWN = 81,
};

constexpr int32_t GPIO_PIN_MAX = 96;

// 0 if /sys/class/gpio/gpio<pin> exists (the pin is exported), non-zero otherwise.
int32_t GPIO_ISINIT(int32_t pin);
// Exports the pin if needed and opens its value file. 0, or -1 if it cannot be opened.
int32_t GPIO_INIT(int32_t pin);
// Closes the value file and unexports the pin; -1 if the pin was never opened.
int32_t GPIO_DEINIT(int32_t pin);
int32_t GPIO_OUTPUT(int32_t pin);
int32_t GPIO_INPUT(int32_t pin);
// The pin's level (decimal value masked to 8 bits), or 255 if nothing could be read.
int32_t GPIO_GET(int32_t pin);
// Drives the pin to `level`. 0 or -1.
int32_t GPIO_SET(int32_t pin, int32_t level);

// Closes every open value file (unit tests switch board roots between cases).
void GPIO_CloseAll();

// Receiver reset line(s): pin 12, and pin 13 on board types 0 and 1. The first call drives
// them high before setting `level`. Returns 0.
int32_t MAIN_ITE_RESET_set(int32_t level);
// Switches on the power of the video path (pin 69). Returns 0.
int32_t MAIN_FPGA_POWER();
