package cache

import (
	"sync"
)

const maxSize = 128

var hits int

// Cache is a map guarded by a lock.
type Cache[K comparable, V any] struct {
	mu sync.Mutex
	m  map[K]V
}

type Getter interface{ Get(string) (int, bool) }

func New[K comparable, V any]() *Cache[K, V] { return &Cache[K, V]{m: map[K]V{}} }

func (c *Cache[K, V]) Get(k K) (V, bool) {
	c.mu.Lock()
	defer c.mu.Unlock()
	v, ok := c.m[k]
	hits++
	return v, ok
}

func (Cache[K, V]) Name() string { return fmt.Sprintf("%d", maxSize) }

func main() {
	c := New[string, int]()
	go func() { c.Get("x") }()
	_, _ = c.Get("y")
}
