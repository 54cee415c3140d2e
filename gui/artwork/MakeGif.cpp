// Build tool: writes an animated GIF from pictures of the same size (PNG or any format QImage
// reads), one frame each, looping for ever.
//   nimbora_make_gif OUTPUT DELAY FRAME...
// DELAY is each frame's time in hundredths of a second. Every frame has a palette of its own: its
// colours as they are when it has at most 256, otherwise 256 chosen by median cut with the rest
// diffused over neighbouring pixels (Floyd-Steinberg), so that gradients show no bands. Frames are
// opaque (alpha is ignored). Exits 1 with a message on any error.
#include <QFile>
#include <QImage>
#include <QString>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kPaletteSize = 256;
constexpr int kMinimumCodeSize = 8;
constexpr int kClearCode = 1 << kMinimumCodeSize;
constexpr int kEndCode = kClearCode + 1;
constexpr int kMaximumCodes = 4096;

struct Colour {
    int red = 0;
    int green = 0;
    int blue = 0;
};

int channel(std::uint32_t rgb, int which) {
    return static_cast<int>((rgb >> (16 - 8 * which)) & 0xff);
}

// A box of colours of the median cut: a range of `colours`.
struct Box {
    std::size_t begin;
    std::size_t end;
    int widest;  // the channel of the largest spread
    int spread;
};

// Up to 256 colours standing for the `counts` (colour to number of pixels).
std::vector<Colour> medianCut(const std::unordered_map<std::uint32_t, std::uint32_t>& counts) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> colours(counts.begin(), counts.end());
    std::sort(colours.begin(), colours.end());
    const auto measure = [&colours](std::size_t begin, std::size_t end) {
        Box box{begin, end, 0, -1};
        for (int which = 0; which < 3; ++which) {
            int low = 255;
            int high = 0;
            for (std::size_t i = begin; i < end; ++i) {
                low = std::min(low, channel(colours[i].first, which));
                high = std::max(high, channel(colours[i].first, which));
            }
            if (high - low > box.spread) {
                box.spread = high - low;
                box.widest = which;
            }
        }
        return box;
    };
    std::vector<Box> boxes{measure(0, colours.size())};
    while (static_cast<int>(boxes.size()) < kPaletteSize) {
        const auto split = std::max_element(boxes.begin(), boxes.end(),
                                            [](const Box& a, const Box& b) { return a.spread < b.spread; });
        if (split->spread <= 0 || split->end - split->begin < 2) break;
        const Box box = *split;
        const auto first = colours.begin() + static_cast<std::ptrdiff_t>(box.begin);
        const auto last = colours.begin() + static_cast<std::ptrdiff_t>(box.end);
        std::sort(first, last, [&box](const auto& a, const auto& b) {
            return channel(a.first, box.widest) < channel(b.first, box.widest);
        });
        // The pixels' median along the widest channel, keeping a colour on each side.
        std::uint64_t total = 0;
        for (auto i = first; i != last; ++i) total += i->second;
        std::uint64_t below = 0;
        std::size_t middle = box.begin + 1;
        for (std::size_t i = box.begin; i + 1 < box.end; ++i) {
            below += colours[i].second;
            middle = i + 1;
            if (2 * below >= total) break;
        }
        *split = measure(box.begin, middle);
        boxes.push_back(measure(middle, box.end));
    }
    std::vector<Colour> palette;
    for (const Box& box : boxes) {
        double sums[3] = {0, 0, 0};
        double pixels = 0;
        for (std::size_t i = box.begin; i < box.end; ++i) {
            for (int which = 0; which < 3; ++which) {
                sums[which] += channel(colours[i].first, which) * static_cast<double>(colours[i].second);
            }
            pixels += colours[i].second;
        }
        palette.push_back(Colour{static_cast<int>(sums[0] / pixels + 0.5),
                                 static_cast<int>(sums[1] / pixels + 0.5),
                                 static_cast<int>(sums[2] / pixels + 0.5)});
    }
    return palette;
}

int nearest(const std::vector<Colour>& palette, int red, int green, int blue) {
    int best = 0;
    int bestDistance = -1;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const int dr = palette[i].red - red;
        const int dg = palette[i].green - green;
        const int db = palette[i].blue - blue;
        const int distance = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// One frame as palette indices with its palette.
struct Indexed {
    std::vector<Colour> palette;
    std::vector<std::uint8_t> pixels;
};

Indexed indexFrame(const QImage& image) {
    const int width = image.width();
    const int height = image.height();
    std::unordered_map<std::uint32_t, std::uint32_t> counts;
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) ++counts[line[x] & 0xffffff];
    }
    Indexed frame;
    frame.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    if (counts.size() <= static_cast<std::size_t>(kPaletteSize)) {
        std::unordered_map<std::uint32_t, std::uint8_t> index;
        for (const auto& [rgb, count] : counts) {
            index[rgb] = static_cast<std::uint8_t>(frame.palette.size());
            frame.palette.push_back(Colour{channel(rgb, 0), channel(rgb, 1), channel(rgb, 2)});
        }
        for (int y = 0; y < height; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                frame.pixels[static_cast<std::size_t>(y * width + x)] = index[line[x] & 0xffffff];
            }
        }
        return frame;
    }
    frame.palette = medianCut(counts);
    // Floyd-Steinberg: each pixel's error goes 7/16 right, 3/16 down left, 5/16 down, 1/16 down right.
    std::vector<std::array<float, 3>> current(static_cast<std::size_t>(width) + 2);
    std::vector<std::array<float, 3>> next(static_cast<std::size_t>(width) + 2);
    for (int y = 0; y < height; ++y) {
        std::fill(next.begin(), next.end(), std::array<float, 3>{0, 0, 0});
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(x) + 1;
            int wanted[3];
            for (int which = 0; which < 3; ++which) {
                const float value = static_cast<float>(channel(line[x], which)) +
                                    current[at][static_cast<std::size_t>(which)];
                wanted[which] = std::clamp(static_cast<int>(value + 0.5f), 0, 255);
            }
            const int chosen = nearest(frame.palette, wanted[0], wanted[1], wanted[2]);
            frame.pixels[static_cast<std::size_t>(y * width + x)] = static_cast<std::uint8_t>(chosen);
            const Colour& got = frame.palette[static_cast<std::size_t>(chosen)];
            const int gotChannels[3] = {got.red, got.green, got.blue};
            for (std::size_t which = 0; which < 3; ++which) {
                const float error = static_cast<float>(wanted[which] - gotChannels[which]);
                current[at + 1][which] += error * 7 / 16;
                next[at - 1][which] += error * 3 / 16;
                next[at][which] += error * 5 / 16;
                next[at + 1][which] += error * 1 / 16;
            }
        }
        std::swap(current, next);
    }
    return frame;
}

// The GIF's variable-length LZW codes, least significant bit first, in sub-blocks of 255 bytes.
class CodeWriter {
  public:
    void write(int code, int size) {
        bits_ |= static_cast<std::uint32_t>(code) << count_;
        count_ += size;
        while (count_ >= 8) {
            bytes_.push_back(static_cast<char>(bits_ & 0xff));
            bits_ >>= 8;
            count_ -= 8;
        }
    }
    QByteArray finish() {
        if (count_ > 0) bytes_.push_back(static_cast<char>(bits_ & 0xff));
        QByteArray blocks;
        for (qsizetype at = 0; at < bytes_.size(); at += 255) {
            const QByteArray block = bytes_.mid(at, 255);
            blocks.push_back(static_cast<char>(block.size()));
            blocks.push_back(block);
        }
        blocks.push_back('\0');
        return blocks;
    }

  private:
    QByteArray bytes_;
    std::uint32_t bits_ = 0;
    int count_ = 0;
};

QByteArray compress(const std::vector<std::uint8_t>& pixels) {
    CodeWriter writer;
    // table[prefix * 256 + byte]: the code of the prefix's string followed by the byte, 0 when none.
    std::vector<std::uint16_t> table(static_cast<std::size_t>(kMaximumCodes) * 256);
    int size = kMinimumCodeSize + 1;
    int next = kEndCode + 1;
    const auto reset = [&] {
        std::fill(table.begin(), table.end(), 0);
        size = kMinimumCodeSize + 1;
        next = kEndCode + 1;
    };
    // A decoder adds a code as it reads the one after it and widens its codes once the next free
    // code no longer fits, so a code is written wider once the next free code exceeds 2^size.
    const auto added = [&] {
        ++next;
        if (next > (1 << size) && size < 12) ++size;
    };
    writer.write(kClearCode, size);
    int prefix = pixels.front();
    for (std::size_t i = 1; i < pixels.size(); ++i) {
        const int byte = pixels[i];
        const std::size_t key = static_cast<std::size_t>(prefix) * 256 + static_cast<std::size_t>(byte);
        if (table[key] != 0) {
            prefix = table[key];
            continue;
        }
        writer.write(prefix, size);
        table[key] = static_cast<std::uint16_t>(next);
        added();
        if (next == kMaximumCodes) {
            writer.write(kClearCode, size);
            reset();
        }
        prefix = byte;
    }
    writer.write(prefix, size);
    added();
    writer.write(kEndCode, size);
    QByteArray data;
    data.push_back(static_cast<char>(kMinimumCodeSize));
    data.push_back(writer.finish());
    return data;
}

void putShort(QByteArray& out, int value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

int fail(const QString& message) {
    std::fprintf(stderr, "nimbora_make_gif: %s\n", qPrintable(message));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return fail(QStringLiteral("usage: nimbora_make_gif OUTPUT DELAY FRAME..."));
    bool numeric = false;
    const int delay = QString::fromLocal8Bit(argv[2]).toInt(&numeric);
    if (!numeric || delay < 0 || delay > 0xffff) return fail(QStringLiteral("bad delay %1").arg(argv[2]));
    std::vector<QImage> frames;
    for (int i = 3; i < argc; ++i) {
        QImage frame(QString::fromLocal8Bit(argv[i]));
        if (frame.isNull()) return fail(QStringLiteral("cannot read %1").arg(argv[i]));
        frame = frame.convertToFormat(QImage::Format_RGB32);
        if (!frames.empty() && frame.size() != frames.front().size()) {
            return fail(QStringLiteral("%1 is not the size of the first frame").arg(argv[i]));
        }
        frames.push_back(frame);
    }
    const int width = frames.front().width();
    const int height = frames.front().height();
    if (width > 0xffff || height > 0xffff) return fail(QStringLiteral("the frames are too large"));

    QByteArray out("GIF89a");
    putShort(out, width);
    putShort(out, height);
    out.push_back(static_cast<char>(0x70));  // no global palette, 8 bits a channel
    out.push_back('\0');                     // background colour
    out.push_back('\0');                     // square pixels
    // Loop for ever.
    out.push_back(QByteArray::fromHex("21ff0b4e45545343415045322e300301000000"));
    for (const QImage& image : frames) {
        const Indexed frame = indexFrame(image);
        // Graphic control: the frame stays until the next one replaces it, after `delay`.
        out.push_back(QByteArray::fromHex("21f904"));
        out.push_back(static_cast<char>(0x04));
        putShort(out, delay);
        out.push_back('\0');
        out.push_back('\0');
        out.push_back(static_cast<char>(0x2c));
        putShort(out, 0);
        putShort(out, 0);
        putShort(out, width);
        putShort(out, height);
        out.push_back(static_cast<char>(0x87));  // a palette of its own, 256 entries
        for (int i = 0; i < kPaletteSize; ++i) {
            const Colour colour = i < static_cast<int>(frame.palette.size())
                                      ? frame.palette[static_cast<std::size_t>(i)]
                                      : Colour{};
            out.push_back(static_cast<char>(colour.red));
            out.push_back(static_cast<char>(colour.green));
            out.push_back(static_cast<char>(colour.blue));
        }
        out.push_back(compress(frame.pixels));
    }
    out.push_back(static_cast<char>(0x3b));

    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out) != out.size() ||
        !file.flush()) {
        return fail(QStringLiteral("cannot write %1: %2").arg(argv[1], file.errorString()));
    }
    return 0;
}
