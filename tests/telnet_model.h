// SPDX-License-Identifier: MIT
// A deliberately naive reference for what a telnet server's bytes mean,
// one byte at a time, with no buffers to manage: data (IAC IAC is one 0xFF),
// IAC and a command, IAC WILL/WONT/DO/DONT and an option, and
// IAC SB option ... IAC SE. Inside a subnegotiation IAC IAC is one 0xFF in
// the body, and IAC with anything but SE ends the subnegotiation and is
// read as that command. A body longer than the bound ends everything: the
// model is broken and takes no more bytes.
#ifndef ZR_TELNET_MODEL_H
#define ZR_TELNET_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct telnet_model
{
    explicit telnet_model(std::size_t bound) : max_body(bound) {}

    std::size_t max_body;
    std::string data;                                    // every data byte, unescaped
    std::vector<std::pair<int, std::string>> subnegotiations; // option, body
    std::vector<std::pair<int, int>> negotiations;       // command, option
    bool broken = false;

    void push(unsigned char c)
    {
        if (broken)
            return;
        switch (state) {
        case in_data:
            if (c == 255)
                state = after_iac;
            else
                data += char(c);
            return;
        case after_iac:
            command(c);
            return;
        case negotiation_option:
            negotiations.emplace_back(negotiation_command, c);
            state = in_data;
            return;
        case sb_option:
            option = c;
            body.clear();
            state = sb_body;
            return;
        case sb_body:
            if (c == 255)
                state = sb_after_iac;
            else
                add_to_body(c);
            return;
        case sb_after_iac:
            if (c == 255) {
                state = sb_body;
                add_to_body(c);
                return;
            }
            subnegotiations.emplace_back(option, body);
            body.clear();
            if (c == 240)
                state = in_data;
            else
                command(c);
            return;
        }
    }

    void push(const unsigned char* bytes, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i)
            push(bytes[i]);
    }

    // Bytes it holds that are not decided yet.
    std::size_t held() const { return body.size(); }

private:
    enum { in_data, after_iac, negotiation_option, sb_option, sb_body, sb_after_iac } state = in_data;
    int option = 0;
    int negotiation_command = 0;
    std::string body;

    void command(unsigned char c)
    {
        if (c == 255) {
            data += char(c);
            state = in_data;
        } else if (c == 250) {
            state = sb_option;
        } else if (c >= 251) {
            negotiation_command = c;
            state = negotiation_option;
        } else {
            state = in_data; // NOP, GA, SE alone and the rest: no data
        }
    }

    void add_to_body(unsigned char c)
    {
        if (body.size() == max_body) {
            broken = true;
            body.clear();
            return;
        }
        body += char(c);
    }
};

#endif // ZR_TELNET_MODEL_H
