/* The reference a systems programmer would write: libavformat's
 * av_read_frame over the file, as it comes (its parser and filling in
 * on), the sizes of the first video stream's packets summed per second
 * (by the presentation time, else the decode time, second N holding the
 * packets after N s up to N + 1 s, as velgrin counts them, second 0 also
 * all before; a packet marked to be discarded left out).
 * Prints one line a second: the second and its bytes.
 *
 *     cc -O2 plain_loop.c -o plain_loop $(pkg-config --cflags --libs libavformat libavcodec libavutil)
 *     ./plain_loop VIDEO
 */
#include <libavformat/avformat.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: plain_loop VIDEO\n");
        return 2;
    }
    AVFormatContext *input = NULL;
    if (avformat_open_input(&input, argv[1], NULL, NULL) < 0 || avformat_find_stream_info(input, NULL) < 0) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const int chosen = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, NULL, 0);
    if (chosen < 0) return 1;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if ((int)i != chosen) input->streams[i]->discard = AVDISCARD_ALL;
    const AVRational base = input->streams[chosen]->time_base;
    size_t count = 0, room = 4096;
    long long *bytes = calloc(room, sizeof *bytes);
    AVPacket *packet = av_packet_alloc();
    while (av_read_frame(input, packet) >= 0) {
        if (packet->stream_index == chosen && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
            const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            const double seconds = stamp == AV_NOPTS_VALUE ? 0.0 : stamp * av_q2d(base);
            const size_t second = seconds > 1 ? (size_t)ceil(seconds) - 1 : 0;
            while (second >= room) {
                bytes = realloc(bytes, 2 * room * sizeof *bytes);
                for (size_t s = room; s < 2 * room; ++s) bytes[s] = 0;
                room *= 2;
            }
            bytes[second] += packet->size;
            if (second + 1 > count) count = second + 1;
        }
        av_packet_unref(packet);
    }
    for (size_t s = 0; s < count; ++s) printf("%zu %lld\n", s, bytes[s]);
    av_packet_free(&packet);
    avformat_close_input(&input);
    free(bytes);
    return 0;
}
