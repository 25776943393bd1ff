// What an operator types, as the programs read it: byte by byte, as text in UTF-8.
#pragma once

#include <cstdio>

namespace support {

/// The next byte of `in`: a byte, or EOF at the end of the input or after a failed read (then
/// `error` holds the system's error code; 0 otherwise). An interrupted read is resumed. When
/// `in` is standard input and a Windows console, the typed characters arrive as UTF-8 rather
/// than in the console's own code page, a character that is not valid Unicode (a lone
/// surrogate) as the byte 0xFF, which no UTF-8 text holds, and Ctrl+Z ends the input as the C
/// runtime has it: what stands before it on its line is the last of the input. One thread at a
/// time reads.
int next_input_byte(std::FILE* in, int& error);

namespace detail {
/// next_input_byte of a stream read through the C runtime as it is (a file, a pipe, a terminal
/// here): std::getc, an interrupted read resumed.
int next_stream_byte(std::FILE* in, int& error);
}  // namespace detail

}  // namespace support
