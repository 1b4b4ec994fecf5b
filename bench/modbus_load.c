/* Modbus TCP clients for the gateway's bench, on libmodbus: CLIENTS
 * threads, each with its own connection, reading as fast as the server
 * answers for SECONDS. Prints one line: requests answered, requests a
 * second, the median and 99th percentile latency in microseconds, failures.
 * Usage: modbus_load PORT CLIENTS SECONDS FUNCTION COUNT
 * FUNCTION 1 reads COUNT coils from 0, 3 COUNT holding registers from 0. */
#include <modbus/modbus.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Latencies kept per client, in microseconds. */
#define MAX_SAMPLES 4000000

struct client
{
    pthread_t thread;
    int *samples;
    long count;
    long failures;
};

static int port, function, quantity;
static double seconds;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void *run(void *arg)
{
    struct client *c = arg;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    uint8_t bits[MODBUS_MAX_READ_BITS];
    uint16_t registers[MODBUS_MAX_READ_REGISTERS];
    if (modbus_connect(ctx) != 0) {
        c->failures = -1;
        modbus_free(ctx);
        return NULL;
    }
    const double end = now() + seconds;
    for (double t = now(); t < end && c->count < MAX_SAMPLES; t = now()) {
        const int rc = function == 1 ? modbus_read_bits(ctx, 0, quantity, bits)
                                     : modbus_read_registers(ctx, 0, quantity, registers);
        if (rc != quantity) {
            ++c->failures;
            continue;
        }
        c->samples[c->count++] = (int)((now() - t) * 1e6);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return NULL;
}

static int ascending(const void *a, const void *b)
{
    return *(const int *)a - *(const int *)b;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: modbus_load PORT CLIENTS SECONDS FUNCTION COUNT\n");
        return 2;
    }
    port = atoi(argv[1]);
    const int clients = atoi(argv[2]);
    seconds = atof(argv[3]);
    function = atoi(argv[4]);
    quantity = atoi(argv[5]);
    struct client *all = calloc((size_t)clients, sizeof *all);
    for (int i = 0; i < clients; ++i) {
        all[i].samples = malloc(MAX_SAMPLES * sizeof(int));
        pthread_create(&all[i].thread, NULL, run, &all[i]);
    }
    long total = 0, failures = 0;
    for (int i = 0; i < clients; ++i) {
        pthread_join(all[i].thread, NULL);
        total += all[i].count;
        failures += all[i].failures < 0 ? 1 : all[i].failures;
    }
    int *merged = malloc((size_t)(total > 0 ? total : 1) * sizeof(int));
    long k = 0;
    for (int i = 0; i < clients; ++i) {
        memcpy(merged + k, all[i].samples, (size_t)all[i].count * sizeof(int));
        k += all[i].count;
    }
    qsort(merged, (size_t)total, sizeof(int), ascending);
    const int median = total ? merged[total / 2] : 0;
    const int p99 = total ? merged[total * 99 / 100] : 0;
    printf("%ld %.1f %d %d %ld\n", total, (double)total / seconds, median, p99, failures);
    return 0;
}
