/* The reference Modbus TCP server the gateway's bench sets beside it: a
 * static mapping served by libmodbus's own modbus_receive and modbus_reply,
 * one thread per client.
 * Usage: modbus_reference PORT COILS REGISTERS
 * Coil i holds i % 2, holding register i holds i. Prints "listening" once
 * it accepts; runs until killed. */
#include <modbus/modbus.h>

#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static modbus_mapping_t *mapping;
static int port;

static void *serve(void *arg)
{
    const int fd = (int)(intptr_t)arg;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    modbus_set_socket(ctx, fd);
    for (;;) {
        const int rc = modbus_receive(ctx, query);
        if (rc > 0)
            modbus_reply(ctx, query, rc, mapping);
        else if (rc == -1)
            break;
    }
    close(fd);
    modbus_free(ctx);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: modbus_reference PORT COILS REGISTERS\n");
        return 2;
    }
    port = atoi(argv[1]);
    const int coils = atoi(argv[2]);
    const int registers = atoi(argv[3]);
    mapping = modbus_mapping_new(coils, 0, registers, 0);
    for (int i = 0; i < coils; ++i)
        mapping->tab_bits[i] = (uint8_t)(i % 2);
    for (int i = 0; i < registers; ++i)
        mapping->tab_registers[i] = (uint16_t)i;
    modbus_t *listener = modbus_new_tcp("127.0.0.1", port);
    const int server = modbus_tcp_listen(listener, 16);
    if (server < 0) {
        perror("modbus_tcp_listen");
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    for (;;) {
        const int fd = accept(server, NULL, NULL);
        if (fd < 0)
            continue;
        pthread_t thread;
        pthread_create(&thread, NULL, serve, (void *)(intptr_t)fd);
        pthread_detach(thread);
    }
}
